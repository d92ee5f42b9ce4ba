/*
 * Cleans the XDG base-directory variables in the process environment: single folders must be
 * absolute, and search lists keep only their absolute entries. validXdgValue decides each value.
 * sanitise unsets a variable that has nothing left, rewrites one whose value changed, and leaves
 * the rest untouched.
 */
#include "platform/posix/xdg_folders.h"

#include <cstdlib>

namespace mw::posix {

namespace {

constexpr const char* kFolders[] = {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME",
                                    "XDG_STATE_HOME", "XDG_RUNTIME_DIR"};
constexpr const char* kSearchLists[] = {"XDG_DATA_DIRS", "XDG_CONFIG_DIRS"};

bool isAbsolute(const std::string& path) { return !path.empty() && path.front() == '/'; }

void sanitise(const char* name, bool list) {
  const char* value = std::getenv(name);
  if (!value) return;
  // Copied first, because setenv or unsetenv may invalidate the pointer that getenv returned.
  const std::string original = value;
  const std::optional<std::string> valid = validXdgValue(original, list);
  if (!valid)
    ::unsetenv(name);
  else if (*valid != original)
    ::setenv(name, valid->c_str(), 1);
}

}  // namespace

std::optional<std::string> validXdgValue(const std::string& value, bool list) {
  if (value.empty()) return value;
  if (!list) return isAbsolute(value) ? std::optional<std::string>(value) : std::nullopt;
  std::string kept;
  std::string::size_type start = 0;
  for (;;) {
    const auto end = value.find(':', start);
    // For example, "/usr/share::rel:/opt" keeps "/usr/share:/opt"; empty and relative entries are
    // dropped.
    const std::string entry = value.substr(start, end - start);
    if (isAbsolute(entry)) kept += (kept.empty() ? "" : ":") + entry;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  if (kept.empty()) return std::nullopt;
  return kept;
}

void ignoreRelativeXdgFolders() {
  for (const char* name : kFolders) sanitise(name, false);
  for (const char* name : kSearchLists) sanitise(name, true);
}

}  // namespace mw::posix
