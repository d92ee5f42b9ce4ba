#include "launchctl/autostart.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "launchctl/fd.h"

namespace launchctl {

namespace {

std::string describe(const std::string& what, int error) {
  return what + ": " + std::strerror(error);
}

std::string configFolder() {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  if (config != nullptr && config[0] == '/') {
    return config;
  }
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] == '/') {
    return std::string(home) + "/.config";
  }
  return {};
}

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
  ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
  return n > 0 ? std::string(path, static_cast<std::size_t>(n)) : std::string();
}

bool makeFolders(const std::string& path, std::string& error) {
  for (std::size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
    std::string part = path.substr(0, slash);
    if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) {
      error = describe(part, errno);
      return false;
    }
    if (slash == std::string::npos) {
      return true;
    }
  }
}

}  // namespace

std::string autostartPath(const std::string& label) {
  std::string config = configFolder();
  return config.empty() ? config : config + "/autostart/launchctl-" + label + ".desktop";
}

bool writeAutostart(const std::string& label, const std::string& plistPath, std::string& error) {
  std::string path = autostartPath(label);
  std::string self = ownPath();
  if (path.empty() || self.empty()) {
    error = path.empty() ? "no home folder for the autostart entry" : "cannot find launchctl";
    return false;
  }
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

  if (!makeFolders(path.substr(0, path.rfind('/')), error)) {
    return false;
  }
  std::string temporary = path + ".tmp";
  Fd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!fd || ::write(fd.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size()) ||
      ::fsync(fd.get()) != 0 || ::rename(temporary.c_str(), path.c_str()) != 0) {
    error = describe(path, errno);
    ::unlink(temporary.c_str());
    return false;
  }
  return true;
}

void removeAutostart(const std::string& label) {
  std::string path = autostartPath(label);
  if (!path.empty()) {
    ::unlink(path.c_str());
  }
}

}  // namespace launchctl
