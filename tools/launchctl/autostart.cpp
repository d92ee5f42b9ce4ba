/*
 * Builds and removes the login entry that reloads one job. autostartPath derives the file's
 * location from the configuration folder and label, writeAutostart writes a desktop entry whose
 * Exec line runs this executable with "bootstrap gui/UID PLIST", and removeAutostart deletes it.
 * Every value goes through escapeString, and each Exec argument is first quoted by execArgument,
 * so both layers of unescaping give back the original path.
 */
#include "launchctl/autostart.h"

#include <unistd.h>

#include <climits>

#include "launchctl/files.h"

namespace launchctl {

namespace {

// The escapes of a desktop entry's string values.
std::string escapeString(const std::string& value) {
  std::string out;
  for (char c : value) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// One argument of an Exec line: quoted, with the characters that quoting reserves escaped and
// "%" doubled so that it is no field code. The string escapes apply on top.
std::string execArgument(const std::string& argument) {
  std::string out = "\"";
  for (char c : argument) {
    // For the argument a"b%c the quoted form is "a\"b%%c"; the outer escapeString then doubles the
    // backslash, giving "a\\"b%%c" in the file.
    if (c == '"' || c == '`' || c == '$' || c == '\\') {
      out += '\\';
    } else if (c == '%') {
      out += '%';
    }
    out += c;
  }
  return escapeString(out + "\"");
}

std::string ownPath() {
  char path[PATH_MAX];
  // readlink adds no terminator, so the string is built from the returned length; a failure gives
  // the empty string that writeAutostart reports as "cannot find launchctl".
  ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
  return n > 0 ? std::string(path, static_cast<std::size_t>(n)) : std::string();
}

}  // namespace

std::string autostartPath(const std::string& configHome, const std::string& label) {
  // For example, /home/u/.config and label com.x give
  // /home/u/.config/autostart/launchctl-com.x.desktop; an empty configHome means there is no
  // entry.
  return configHome.empty() ? configHome
                            : configHome + "/autostart/launchctl-" + label + ".desktop";
}

bool writeAutostart(const std::string& configHome, const std::string& label,
                    const std::string& plistPath, std::string& error) {
  std::string path = autostartPath(configHome, label);
  std::string self = ownPath();
  if (path.empty() || self.empty()) {
    error = path.empty() ? "no home folder for the autostart entry" : "cannot find launchctl";
    return false;
  }
  // The uid is the real uid at write time, so the entry loads the job back into the same gui
  // domain.
  std::string text =
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name=" +
      escapeString(label) +
      "\n"
      "Comment=Loads the launch agent " +
      escapeString(label) +
      " at login\n"
      "TryExec=" +
      escapeString(self) +
      "\n"
      "Exec=" +
      execArgument(self) + " bootstrap gui/" + std::to_string(::getuid()) + " " +
      execArgument(plistPath) +
      "\n"
      "NoDisplay=true\n"
      "Terminal=false\n";

  // The folder is the path up to its last slash; nothing is written if creating it fails.
  return makeFolders(path.substr(0, path.rfind('/')), 0700, error) &&
         writeAtomically(path, text, 0644, error);
}

void removeAutostart(const std::string& configHome, const std::string& label) {
  std::string path = autostartPath(configHome, label);
  // A missing file or a failed unlink is ignored.
  if (!path.empty()) {
    ::unlink(path.c_str());
  }
}

}  // namespace launchctl
