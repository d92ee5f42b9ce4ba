/*
 * Helpers for tests that watch processes through /proc and read desktop entry files. Reading a
 * whole file and polling a condition underlie the rest. Process state and parent come from
 * /proc/<pid>/stat, and commands are matched by comm. Processes working in or naming a folder are
 * found and killed. A desktop entry's Exec value is unescaped and split into the arguments a
 * launch would use.
 */
#include "support/process_support.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

namespace mw::test {

namespace fs = std::filesystem;

std::optional<std::string> readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  // A missing or unreadable file gives nothing; the callers here turn that into an empty string.
  if (!in) return std::nullopt;
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

bool waitUntil(const std::function<bool()>& condition,
               std::chrono::steady_clock::duration patience) {
  const auto deadline = std::chrono::steady_clock::now() + patience;
  // The condition is checked before the deadline is judged, so a zero patience still checks it
  // once; between checks the loop sleeps 20 ms.
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

bool isAlive(pid_t pid) {
  const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat").value_or("");
  // The command name in parentheses may itself hold ')' or spaces, so the state is looked for
  // after the last ')'. Example: "42 (a) b) S 1" gives 'S'.
  const std::size_t close = stat.rfind(')');
  if (close == std::string::npos || close + 2 >= stat.size()) return false;
  const char state = stat[close + 2];
  // Zombie and dead processes count as gone, and so does a vanished /proc entry, which reads as an
  // empty string.
  return state != 'Z' && state != 'X';
}

namespace {

// The parent of a process, from /proc; nothing when it has gone.
std::optional<pid_t> parentOf(pid_t pid) {
  const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat").value_or("");
  const std::size_t close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  char state = 0;
  int parent = 0;
  // Reads the state and the parent ID that follow the command name.
  if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &parent) != 2) return std::nullopt;
  return static_cast<pid_t>(parent);
}

}  // namespace

std::vector<pid_t> descendantsNamed(pid_t ancestor, const std::string& command) {
  std::vector<pid_t> found;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    // Only numeric entries of /proc are processes.
    if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
    std::string comm = readFile(entry.path() / "comm").value_or("");
    // comm ends in a line feed, which is dropped before the exact comparison.
    if (!comm.empty() && comm.back() == '\n') comm.pop_back();
    if (comm != command) continue;
    const pid_t pid = static_cast<pid_t>(std::stol(name));
    // Walks up the parents until it reaches ancestor, process 1 or a process that has gone. The
    // walk starts at the parent, so a process never counts as its own descendant.
    for (std::optional<pid_t> p = parentOf(pid); p && *p > 1; p = parentOf(*p)) {
      if (*p == ancestor) {
        found.push_back(pid);
        break;
      }
    }
  }
  return found;
}

void killProcessesOf(const std::string& root) {
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (!std::all_of(name.begin(), name.end(), ::isdigit)) continue;
    const pid_t pid = static_cast<pid_t>(std::stol(name));
    // The test process itself is spared, even when it works inside root.
    if (pid == ::getpid()) continue;
    std::error_code error;
    const std::string cwd = fs::read_symlink(entry.path() / "cwd", error).string();
    const std::string cmdline = readFile(entry.path() / "cmdline").value_or("");
    // Matches a working directory equal to root or beneath it, or a command line naming a path
    // under root; the trailing "/" keeps "/tmp/ab" from matching a root of "/tmp/a".
    if (cwd == root || cwd.starts_with(root + "/") ||
        cmdline.find(root + "/") != std::string::npos) {
      ::kill(pid, SIGKILL);
    }
  }
}

namespace {

// The value of `key` in a desktop entry's main group, with the string escapes undone.
std::optional<std::string> desktopEntryValue(const std::string& text, const std::string& key) {
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    // Only the first line that starts with "key=" is used; the lines are not sorted into groups.
    if (!line.starts_with(key + "=")) {
      continue;
    }
    std::string raw = line.substr(key.size() + 1), value;
    for (std::size_t i = 0; i < raw.size(); ++i) {
      // A backslash at the very end is kept as it is.
      if (raw[i] != '\\' || i + 1 == raw.size()) {
        value += raw[i];
        continue;
      }
      // An unknown escape keeps the character after the backslash, so two backslashes give one.
      char next = raw[++i];
      value += next == 's'   ? ' '
               : next == 'n' ? '\n'
               : next == 't' ? '\t'
               : next == 'r' ? '\r'
                             : next;
    }
    return value;
  }
  return std::nullopt;
}

// The arguments of an Exec value as the desktop launches them: words split at spaces outside
// double quotes, backslash escapes inside them, "%%" for a literal "%".
std::vector<std::string> execArguments(const std::string& exec) {
  std::vector<std::string> words;
  std::string word;
  bool inWord = false, quoted = false;
  for (std::size_t i = 0; i < exec.size(); ++i) {
    char c = exec[i];
    // Inside quotes a backslash takes the next character literally. Example: `a "b c" d` gives the
    // three arguments a, b c and d.
    if (quoted && c == '\\' && i + 1 < exec.size()) {
      word += exec[++i];
    } else if (c == '"') {
      // A quote marks a word even when it is empty, so `""` yields an empty argument.
      quoted = !quoted;
      inWord = true;
    } else if (c == ' ' && !quoted) {
      if (inWord) {
        words.push_back(word);
      }
      word.clear();
      inWord = false;
    } else if (c == '%' && i + 1 < exec.size() && exec[i + 1] == '%') {
      word += exec[++i];
      inWord = true;
    } else {
      word += c;
      inWord = true;
    }
  }
  if (inWord) {
    words.push_back(word);
  }
  return words;
}

}  // namespace

// Gives nothing when the file can't be read or has no Exec line.
std::optional<std::vector<std::string>> desktopEntryCommand(const std::filesystem::path& entry) {
  std::optional<std::string> text = readFile(entry);
  std::optional<std::string> exec = text ? desktopEntryValue(*text, "Exec") : std::nullopt;
  if (!exec) return std::nullopt;
  return execArguments(*exec);
}

}  // namespace mw::test
