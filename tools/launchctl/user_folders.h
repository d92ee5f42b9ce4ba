// Where the stand-in keeps files for the user who runs it, placed as the XDG base-directory
// rules place them.
#pragma once

#include <string>

namespace launchctl {

struct UserFolders {
  std::string home;     // $HOME, else the user's entry in the password database
  std::string config;   // $XDG_CONFIG_HOME, else home/.config
  std::string state;    // $XDG_STATE_HOME, else home/.local/state
  std::string runtime;  // $XDG_RUNTIME_DIR, else none
  // A folder is empty when there is none: no home folder, or no runtime folder.

  // Read from the environment. The rules allow absolute paths only, so a relative value is
  // ignored, as is an unset or empty one, and the default takes its place.
  static UserFolders fromEnvironment();
};

}  // namespace launchctl
