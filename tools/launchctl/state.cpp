/*
 * Keeps the per-user state folder and the files inside it: the commands lock, one lock file per
 * label and one key=value record per label. The folder functions accept a folder only if it is a
 * directory owned by the effective user, and strip any group or other permission bits.
 * lockCommands and claimLabel open their lock files with O_NOFOLLOW and take flock locks, retrying
 * on EINTR. writeRecord and readRecord escape backslash and newline, so each value stays on one
 * line. claimLabel and removeJobFiles both check that a lock name still refers to the opened file
 * before trusting or unlinking it.
 */
#include "launchctl/state.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <sstream>

#include "launchctl/files.h"

namespace launchctl {

namespace {

constexpr const char* kFolderName = "marlwick-launchctl";

// The folder holds locks and pids that steer signals, so it must be ours and nobody else's.
bool checkPrivate(const std::string& path, std::string& error) {
  struct stat info {};
  // lstat does not follow a symlink, so a link placed at the path fails the S_ISDIR test instead
  // of leading elsewhere.
  if (::lstat(path.c_str(), &info) != 0) {
    error = describe(path, errno);
    return false;
  }
  if (!S_ISDIR(info.st_mode) || info.st_uid != ::geteuid()) {
    error = path + ": not a folder owned by this user";
    return false;
  }
  // Loose permissions are tightened rather than refused; only a failing chmod makes the check
  // fail.
  if ((info.st_mode & 077) != 0 && ::chmod(path.c_str(), 0700) != 0) {
    error = describe(path, errno);
    return false;
  }
  return true;
}

// Backslash is doubled, so a literal backslash followed by n becomes three characters, backslash
// backslash n, and unescape turns that back into backslash n rather than a newline.
std::string escape(const std::string& value) {
  std::string out;
  for (char c : value) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

std::string unescape(const std::string& value) {
  std::string out;
  for (std::size_t i = 0; i < value.size(); ++i) {
    // A lone trailing backslash is kept as it is; any escaped character other than n stands for
    // itself.
    if (value[i] == '\\' && i + 1 < value.size()) {
      ++i;
      out += value[i] == 'n' ? '\n' : value[i];
    } else {
      out += value[i];
    }
  }
  return out;
}

bool sameFile(int fd, const std::string& path) {
  struct stat opened {
  }, named{};
  // stat follows the name now, so this is false once the name is unlinked or refers to a newly
  // created file.
  return ::fstat(fd, &opened) == 0 && ::stat(path.c_str(), &named) == 0 &&
         opened.st_dev == named.st_dev && opened.st_ino == named.st_ino;
}

}  // namespace

std::optional<std::string> openStateFolder(const std::string& stateHome, std::string& error) {
  if (stateHome.empty()) {
    error = "no home folder to keep the state in";
    return std::nullopt;
  }
  std::string folder = stateHome + "/" + kFolderName;
  if (!makeFolders(folder, 0700, error) || !checkPrivate(folder, error)) {
    return std::nullopt;
  }
  return folder;
}

std::optional<std::string> legacyStateFolder(const std::string& runtime) {
  if (runtime.empty()) {
    return std::nullopt;
  }
  std::string folder = runtime + "/" + kFolderName;
  std::string error;
  if (::access(folder.c_str(), F_OK) != 0 || !checkPrivate(folder, error)) {
    return std::nullopt;
  }
  return folder;
}

Fd lockCommands(const std::string& folder, std::string& error) {
  std::string path = folder + "/.lock";
  Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) {
    error = describe(path, errno);
    return fd;
  }
  // Blocks until the lock is free; on an error other than EINTR the returned empty Fd closes the
  // file.
  while (::flock(fd.get(), LOCK_EX) != 0) {
    if (errno != EINTR) {
      error = describe(path, errno);
      return Fd();
    }
  }
  return fd;
}

std::string lockPath(const std::string& folder, const std::string& label) {
  return folder + "/" + label + ".lock";
}

std::string recordPath(const std::string& folder, const std::string& label) {
  return folder + "/" + label + ".job";
}

std::optional<LabelClaim> claimLabel(const std::string& folder, const std::string& label,
                                     std::string& error) {
  std::string path = lockPath(folder, label);
  // A supervisor unlinks its lock file just before it exits. Taking the lock of a file that
  // has lost its name proves nothing, so open the name afresh until the two agree.
  for (;;) {
    LabelClaim claim;
    claim.fd = Fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!claim.fd) {
      error = describe(path, errno);
      return std::nullopt;
    }
    // Only EWOULDBLOCK means another process holds the lock; the claim keeps its open fd, so
    // callers can later retry with tryTakeLock.
    if (!tryTakeLock(claim.fd.get())) {
      if (errno != EWOULDBLOCK) {
        error = describe(path, errno);
        return std::nullopt;
      }
      claim.ours = false;
      return claim;
    }
    // When the names disagree, the claim goes out of scope, closing the stale fd and releasing its
    // lock, and the loop opens the current file.
    if (sameFile(claim.fd.get(), path)) {
      claim.ours = true;
      return claim;
    }
  }
}

bool tryTakeLock(int fd) {
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      return true;
    }
    if (errno != EINTR) {
      return false;
    }
  }
}

void removeJobFiles(const std::string& folder, const std::string& label, int lockFd) {
  ::unlink(recordPath(folder, label).c_str());
  std::string lock = lockPath(folder, label);
  // A newer supervisor may already have created a fresh LABEL.lock; its name is left alone because
  // it no longer refers to `lockFd`.
  if (sameFile(lockFd, lock)) {
    ::unlink(lock.c_str());
  }
}

bool writeRecord(const std::string& folder, const Record& record) {
  std::ostringstream text;
  text << "label=" << escape(record.label) << '\n'
       << "plist=" << escape(record.plistPath) << '\n'
       << "supervisor_pid=" << record.supervisorPid << '\n'
       << "program_pid=" << record.programPid << '\n'
       << "program_ticks=" << record.programTicks << '\n'
       << "program_started=" << record.programStarted << '\n'
       << "starts=" << record.starts << '\n';
  // Readers never hold the label lock, so they must only ever see a whole record.
  std::string ignored;
  // Only success or failure is reported; the text explaining a failure is discarded.
  return writeAtomically(recordPath(folder, record.label), text.str(), 0600, ignored);
}

std::optional<Record> readRecord(const std::string& folder, const std::string& label) {
  const std::optional<std::string> text = readText(recordPath(folder, label));
  if (!text) {
    return std::nullopt;
  }
  Record record;
  std::istringstream lines(*text);
  std::string line;
  // Lines without '=' and unknown keys are skipped; a repeated key keeps its last value.
  while (std::getline(lines, line)) {
    std::size_t equals = line.find('=');
    if (equals == std::string::npos) {
      continue;
    }
    std::string key = line.substr(0, equals);
    std::string value = line.substr(equals + 1);
    char* end = nullptr;
    if (key == "label") {
      record.label = unescape(value);
    } else if (key == "plist") {
      record.plistPath = unescape(value);
    } else if (key == "supervisor_pid") {
      // A value that is not a number parses as 0.
      record.supervisorPid = static_cast<pid_t>(std::strtol(value.c_str(), &end, 10));
    } else if (key == "program_pid") {
      record.programPid = static_cast<pid_t>(std::strtol(value.c_str(), &end, 10));
    } else if (key == "program_ticks") {
      record.programTicks = std::strtoull(value.c_str(), &end, 10);
    } else if (key == "program_started") {
      record.programStarted = std::strtoll(value.c_str(), &end, 10);
    } else if (key == "starts") {
      record.starts = std::strtoull(value.c_str(), &end, 10);
    }
  }
  // Rejects a record written for another label or without a positive supervisor pid; a program pid
  // of 0 passes, meaning no program is running.
  if (record.label != label || record.supervisorPid <= 0 || record.programPid < 0) {
    return std::nullopt;
  }
  return record;
}

}  // namespace launchctl
