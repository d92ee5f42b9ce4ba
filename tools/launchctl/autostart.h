// The login hook of jobs run by the built-in supervisor: an XDG autostart entry.
//
// launchd loads a user's agents at every login. Without a user manager nothing else would, so
// loading a job writes $XDG_CONFIG_HOME/autostart/launchctl-LABEL.desktop, whose command is
// "launchctl bootstrap gui/UID PLIST": at login the desktop runs it, which loads the job again
// from its property list, and does nothing when the list is gone. Unloading removes it.
#pragma once

#include <string>

namespace launchctl {

// The entry's path in the user's configuration folder (`configHome`, $XDG_CONFIG_HOME or
// ~/.config); empty when there is none.
std::string autostartPath(const std::string& configHome, const std::string& label);

// Writes the entry atomically; on failure, `error` says why.
bool writeAutostart(const std::string& configHome, const std::string& label,
                    const std::string& plistPath, std::string& error);

void removeAutostart(const std::string& configHome, const std::string& label);

}  // namespace launchctl
