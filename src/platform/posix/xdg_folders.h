#pragma once

#include <optional>
#include <string>

namespace mw::posix {

// The XDG base-directory variables hold absolute paths; a relative one is invalid and is to
// be ignored. GLib (and so GTK, GIO, GStreamer and the web engine) and every program started
// from here would otherwise take it relative to whatever folder the program was started in,
// and each starting folder would get its own settings, cookies and login.
//
// Removes from the process environment every such variable whose value is relative
// (XDG_CONFIG_HOME, XDG_DATA_HOME, XDG_CACHE_HOME, XDG_STATE_HOME, XDG_RUNTIME_DIR), so the
// default under the home folder applies, and the relative entries of the search lists
// (XDG_DATA_DIRS, XDG_CONFIG_DIRS), removing a list that has none left. Empty values are left
// as they are: they already mean the default. Call it first thing in main, while the process
// has one thread and before anything has read the environment.
void ignoreRelativeXdgFolders();

// The value a variable keeps: nothing when it is to be removed. `list` for the ':'-separated
// search lists.
std::optional<std::string> validXdgValue(const std::string& value, bool list);

}  // namespace mw::posix
