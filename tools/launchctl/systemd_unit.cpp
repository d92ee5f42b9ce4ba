#include "launchctl/systemd_unit.h"

#include <cstdio>

namespace launchctl {

namespace {

// Unit names are at most 255 bytes.
constexpr std::size_t kMaxUnitName = 255;
constexpr const char* kUnitSuffix = ".service";
constexpr const char* kEnv = "/usr/bin/env";
constexpr const char* kPlistLine = "# Property list: ";
constexpr const char* kHeader =
    "# A launchd job, written by launchctl bootstrap; launchctl bootout removes it.\n";

std::string hexEscape(unsigned char c) {
  char text[5];
  std::snprintf(text, sizeof text, "\\x%02x", c);
  return text;
}

bool isValidUtf8(const std::string& text) {
  std::size_t i = 0;
  while (i < text.size()) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    std::size_t length = c < 0x80           ? 1
                         : (c >> 5) == 0x6  ? 2
                         : (c >> 4) == 0xe  ? 3
                         : (c >> 3) == 0x1e ? 4
                                            : 0;
    if (length == 0 || i + length > text.size()) {
      return false;
    }
    unsigned long code = length == 1 ? c : c & (0xff >> (length + 1));
    for (std::size_t k = 1; k < length; ++k) {
      unsigned char next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xc0) != 0x80) {
        return false;
      }
      code = (code << 6) | (next & 0x3f);
    }
    static constexpr unsigned long kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
    if (code < kLeast[length] || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff)) {
      return false;
    }
    i += length;
  }
  return true;
}

bool hasControlCharacter(const std::string& text) {
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) {
      return true;
    }
  }
  return false;
}

// Unit settings expand "%" specifiers everywhere.
std::string escapeSpecifiers(const std::string& text) {
  std::string out;
  for (char c : text) {
    out += c;
    if (c == '%') {
      out += '%';
    }
  }
  return out;
}

// A value written as it is, up to the end of its line: a path in WorkingDirectory= or
// StandardOutput=append:, which know no quoting. The parser strips white space at the ends
// and reads a final backslash as a line continuation.
bool checkVerbatim(const std::string& what, const std::string& value, std::string& error) {
  if (value.empty() || value.front() != '/') {
    error = what + " is not an absolute path";
  } else if (hasControlCharacter(value) || !isValidUtf8(value)) {
    error = what + " holds characters a unit file cannot hold";
  } else if (value.back() == ' ' || value.back() == '\\') {
    error = what + " ends in a character a unit file cannot hold";
  } else {
    return true;
  }
  return false;
}

// One word of a command line or of an Environment= assignment, double-quoted with C escapes.
// ExecStart= also expands "$" variables in the program's arguments, which `dollars` escapes.
std::string quoted(const std::string& word, bool dollars) {
  std::string out = "\"";
  bool utf8 = isValidUtf8(word);
  for (char c : word) {
    unsigned char byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (c == '%') {
      out += "%%";
    } else if (c == '$' && dollars) {
      out += "$$";
    } else if (byte < 0x20 || byte == 0x7f || (byte >= 0x80 && !utf8)) {
      out += hexEscape(byte);
    } else {
      out += c;
    }
  }
  return out + "\"";
}

bool isSafeProgramPath(const std::string& path) {
  return isValidUtf8(path) && !hasControlCharacter(path) &&
         path.find_first_of("\"'\\") == std::string::npos;
}

}  // namespace

std::string unitName(const std::string& label) {
  std::string name;
  for (std::size_t i = 0; i < label.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(label[i]);
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 c == ':' || c == '_' || c == '-' || (c == '.' && i > 0);
    name += plain ? std::string(1, static_cast<char>(c)) : hexEscape(c);
  }
  name += kUnitSuffix;
  return name.size() <= kMaxUnitName ? name : std::string();
}

std::optional<std::string> unitText(const Job& job, const UnitSettings& settings,
                                    std::string& error) {
  if (hasControlCharacter(settings.plistPath)) {
    error = "the property list's path holds characters a unit file cannot hold";
    return std::nullopt;
  }
  // launchd starts a job in the root folder unless told otherwise; a user manager would
  // start it in the home folder.
  std::string folder = job.workingDirectory.empty() ? "/" : job.workingDirectory;
  if (!checkVerbatim("WorkingDirectory", folder, error)) {
    return std::nullopt;
  }
  for (const std::string* log : {&job.standardOutPath, &job.standardErrorPath}) {
    if (!log->empty() && !checkVerbatim("the log path " + *log, *log, error)) {
      return std::nullopt;
    }
  }

  std::string text = kHeader;
  text += kPlistLine + settings.plistPath + "\n\n";
  text += "[Unit]\n";
  text += "Description=" + escapeSpecifiers(job.label) + "\n";
  // launchd never gives up on a KeepAlive job; a user manager would after a few quick
  // failures.
  text += "StartLimitIntervalSec=0\n\n";

  text += "[Service]\n";
  text += "Type=exec\n";
  // The manager takes the program's path as it is ("$" included) and refuses one holding
  // quotes, backslashes or control characters; such a program is started through env(1),
  // which gets the path as an ordinary argument. env would read a path with "=" as a
  // variable to set.
  const std::string& program = job.programArguments.front();
  text += "ExecStart=";
  if (isSafeProgramPath(program)) {
    text += quoted(program, false);
  } else if (program.find('=') == std::string::npos) {
    text += std::string(kEnv) + " " + quoted(program, true);
  } else {
    error = "the program's path holds characters a unit cannot start";
    return std::nullopt;
  }
  for (std::size_t i = 1; i < job.programArguments.size(); ++i) {
    text += " " + quoted(job.programArguments[i], true);
  }
  text += "\n";
  text += "WorkingDirectory=" + escapeSpecifiers(folder) + "\n";
  for (const auto& [name, value] : settings.environment) {
    text += "Environment=" + quoted(name + "=" + value, false) + "\n";
  }
  // Without a path, output goes to the journal, where a user manager's services log.
  if (!job.standardOutPath.empty()) {
    text += "StandardOutput=append:" + escapeSpecifiers(job.standardOutPath) + "\n";
  }
  if (!job.standardErrorPath.empty()) {
    text += "StandardError=append:" + escapeSpecifiers(job.standardErrorPath) + "\n";
  }
  text += std::string("Restart=") + (job.keepAlive ? "always" : "no") + "\n";
  text += "RestartSec=" + std::to_string(settings.throttle.count()) + "ms\n";
  // The caller waits for a stop: keep it as short as the built-in supervisor's.
  text += "TimeoutStopSec=" + std::to_string(settings.stopTimeout.count()) + "ms\n";
  if (job.runAtLoad) {
    // Started at every login, as launchd loads a user's agents.
    text += "\n[Install]\nWantedBy=default.target\n";
  }
  return text;
}

std::string plistPathOfUnit(const std::string& text) {
  if (!text.starts_with(kHeader)) {
    return {};
  }
  std::size_t start = std::string(kHeader).size();
  std::string prefix = kPlistLine;
  if (text.compare(start, prefix.size(), prefix) != 0) {
    return {};
  }
  std::size_t end = text.find('\n', start);
  return text.substr(start + prefix.size(),
                     end == std::string::npos ? end : end - start - prefix.size());
}

}  // namespace launchctl
