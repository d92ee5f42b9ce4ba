/*
 * Resolves the user's home, config, state and runtime folders from the environment, accepting only
 * absolute values.
 */
#include "launchctl/user_folders.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

namespace launchctl {

namespace {

std::string absoluteVariable(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && value[0] == '/' ? std::string(value) : std::string();
}

// An absolute HOME comes first, then the password entry of the real user id if its folder is
// absolute. Otherwise the result is empty, which leaves config and state empty too.
std::string homeFolder() {
  std::string home = absoluteVariable("HOME");
  if (!home.empty()) {
    return home;
  }
  if (const passwd* entry = ::getpwuid(::getuid()); entry != nullptr && entry->pw_dir[0] == '/') {
    return entry->pw_dir;
  }
  return {};
}

// The variable's folder, or `fallback` below the home folder.
std::string baseFolder(const char* variable, const std::string& home, const char* fallback) {
  // With XDG_STATE_HOME unset and home /home/u, the state folder is /home/u/.local/state.
  std::string folder = absoluteVariable(variable);
  if (folder.empty() && !home.empty()) {
    folder = home + fallback;
  }
  return folder;
}

}  // namespace

UserFolders UserFolders::fromEnvironment() {
  UserFolders folders;
  folders.home = homeFolder();
  folders.config = baseFolder("XDG_CONFIG_HOME", folders.home, "/.config");
  folders.state = baseFolder("XDG_STATE_HOME", folders.home, "/.local/state");
  folders.runtime = absoluteVariable("XDG_RUNTIME_DIR");
  return folders;
}

}  // namespace launchctl
