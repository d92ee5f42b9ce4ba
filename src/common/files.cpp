#include "common/files.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <random>
#include <set>
#include <vector>

namespace mw::files {

namespace {

// Closes the descriptor it adopts when it goes out of scope.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // Closes now and reports whether the kernel accepted the close; on some file systems a
  // deferred write error only shows up here.
  bool close() {
    const int fd = fd_;
    fd_ = -1;
    return ::close(fd) == 0;
  }

 private:
  int fd_;
};

bool writeAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t written = ::write(fd, data, size);
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += written;
    size -= static_cast<std::size_t>(written);
  }
  return true;
}

// A name for the temporary file beside the target. It starts with a dot so a folder listing
// does not show it in the moment it exists.
std::filesystem::path temporaryBeside(const std::filesystem::path& path) {
  static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  thread_local std::mt19937 generator{std::random_device{}()};
  std::uniform_int_distribution<std::size_t> pick(0, sizeof kLetters - 2);
  std::string suffix(8, '\0');
  for (char& c : suffix) c = kLetters[pick(generator)];
  return path.parent_path() / ("." + path.filename().string() + "." + suffix + ".tmp");
}

bool isDirectory(const std::filesystem::path& path) {
  struct stat info;
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// Whether `group` is the user's own private group: the user's primary group, named after the
// user, with no other member. Where each user has such a group (and a umask of 002), the
// user's own folders are group-writable and that lets nobody else in.
bool isPrivateGroupOf(gid_t gid, uid_t user) {
  std::vector<char> buffer(16384);
  passwd account{};
  passwd* found = nullptr;
  if (::getpwuid_r(user, &account, buffer.data(), buffer.size(), &found) != 0 || !found ||
      account.pw_gid != gid)
    return false;
  const std::string name = account.pw_name;
  std::vector<char> groupBuffer(65536);
  struct group entry {};
  struct group* known = nullptr;
  if (::getgrgid_r(gid, &entry, groupBuffer.data(), groupBuffer.size(), &known) != 0 || !known ||
      name != entry.gr_name)
    return false;
  for (char** member = entry.gr_mem; member && *member; ++member)
    if (name != *member) return false;
  return true;
}

std::string modeText(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

// Why one existing folder cannot be trusted, or nothing.
std::optional<std::string> whyNotTrustedOne(const std::filesystem::path& folder) {
  struct stat info;
  if (::stat(folder.c_str(), &info) != 0) {
    if (errno == ENOENT) return std::nullopt;  // made by the program when it is needed
    return folder.string() + " cannot be examined (" + std::strerror(errno) + ")";
  }
  if (!S_ISDIR(info.st_mode)) return folder.string() + " is not a folder";
  const uid_t user = ::geteuid();
  if (info.st_uid != user && info.st_uid != 0)
    return folder.string() + " belongs to another user (uid " + std::to_string(info.st_uid) + ")";
  if (info.st_mode & S_IWOTH)
    return folder.string() + " can be changed by every user (mode " + modeText(info.st_mode) + ")";
  if ((info.st_mode & S_IWGRP) && !isPrivateGroupOf(info.st_gid, user))
    return folder.string() + " can be changed by the users of group " +
           std::to_string(info.st_gid) + " (mode " + modeText(info.st_mode) + ")";
  return std::nullopt;
}

}  // namespace

std::optional<std::string> whyNotTrusted(const std::filesystem::path& folder,
                                         const std::filesystem::path& home) {
  const std::filesystem::path target = folder.lexically_normal();
  const std::filesystem::path base = home.lexically_normal();
  const std::filesystem::path below = target.lexically_relative(base);
  // Outside the home (or the home itself), the folder alone is the program's to judge.
  if (home.empty() || below.empty() || *below.begin() == ".." || below == ".")
    return whyNotTrustedOne(target);
  std::filesystem::path prefix = base;
  for (const auto& component : below) {
    if (component.empty() || component == ".") continue;
    prefix /= component;
    if (auto why = whyNotTrustedOne(prefix)) return why;
  }
  return std::nullopt;
}

bool trustedFolder(const std::filesystem::path& folder, const std::filesystem::path& home) {
  const auto why = whyNotTrusted(folder, home);
  if (!why) return true;
  static std::mutex lock;
  static std::set<std::string> told;
  std::lock_guard<std::mutex> guard(lock);
  if (told.insert(folder.string()).second)
    std::fprintf(stderr,
                 "marlwick-studio: not using %s: %s; nothing is read from it or written to it "
                 "(make it yours alone, for example with chmod go-w, to use it)\n",
                 folder.c_str(), why->c_str());
  return false;
}

std::optional<std::string> readSmall(const std::filesystem::path& path, std::size_t maxBytes,
                                     Links links) {
  // O_NONBLOCK keeps a named pipe put in the file's place from stalling the open; the fstat
  // below then refuses it like any other file that is not a regular one.
  const int noFollow = links == Links::NotFollowed ? O_NOFOLLOW : 0;
  Descriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | noFollow));
  if (!fd) return std::nullopt;
  struct stat info;
  if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  if (info.st_size < 0 || static_cast<std::uintmax_t>(info.st_size) > maxBytes) {
    return std::nullopt;
  }

  // The file may grow between the fstat and the reads, so the bound is checked again on what
  // is actually read: one byte past the limit is enough to know it is too large.
  std::string content;
  content.reserve(static_cast<std::size_t>(info.st_size));
  char buffer[8192];
  for (;;) {
    const std::size_t left = maxBytes - content.size();
    const std::size_t want = left < sizeof buffer ? left + 1 : sizeof buffer;
    const ssize_t got = ::read(fd.get(), buffer, want);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (got == 0) break;
    content.append(buffer, static_cast<std::size_t>(got));
    if (content.size() > maxBytes) return std::nullopt;
  }
  return content;
}

bool restrictMode(const std::filesystem::path& path, mode_t mode) {
  Descriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW));
  if (!fd) return false;
  struct stat info;
  if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
  const mode_t current = info.st_mode & 07777;
  if ((current & ~mode) == 0) return true;
  return ::fchmod(fd.get(), current & mode) == 0;
}

bool writeAtomically(const std::filesystem::path& path, const std::string& content,
                     std::optional<mode_t> exactMode) {
  const mode_t mode = exactMode.value_or(0666);
  std::filesystem::path temporary;
  int raw = -1;
  // O_EXCL makes the file ours alone, and never one that a link planted at the name leads
  // to; creating it with `mode` means a secret is never readable by others, not even for a
  // moment. A name clash just means another try.
  for (int attempt = 0; attempt < 16 && raw < 0; ++attempt) {
    temporary = temporaryBeside(path);
    raw = ::open(temporary.c_str(), O_CREAT | O_EXCL | O_NOFOLLOW | O_WRONLY | O_CLOEXEC, mode);
    if (raw < 0 && errno != EEXIST) return false;
  }
  if (raw < 0) return false;
  Descriptor fd(raw);

  // The umask may have taken bits away at creation; a secret is to have exactly its mode.
  const bool written = (!exactMode || ::fchmod(fd.get(), *exactMode) == 0) &&
                       writeAll(fd.get(), content.data(), content.size()) && ::fsync(fd.get()) == 0;
  if (!fd.close() || !written || ::rename(temporary.c_str(), path.c_str()) != 0) {
    ::unlink(temporary.c_str());
    return false;
  }

  // Make the rename itself durable. The new content is in place whatever happens here, so a
  // failure no longer changes the answer.
  std::filesystem::path folder = path.parent_path();
  if (folder.empty()) folder = ".";
  Descriptor directory(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (directory) ::fsync(directory.get());
  return true;
}

bool createDirectories(const std::filesystem::path& path, std::optional<mode_t> exactMode) {
  if (path.empty()) return false;
  const mode_t mode = exactMode.value_or(0777);
  std::filesystem::path prefix;
  for (const auto& component : path) {
    prefix /= component;
    if (component.empty() || isDirectory(prefix)) continue;
    if (::mkdir(prefix.c_str(), mode) == 0) {
      // mkdir applies the umask; a private folder is to carry its mode itself. The mode is
      // set on the folder opened, never through a link put in its place meanwhile.
      if (exactMode) {
        Descriptor made(::open(prefix.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (made) ::fchmod(made.get(), *exactMode);
      }
    } else if (errno != EEXIST) {
      return false;
    }
  }
  return isDirectory(path);
}

bool remove(const std::filesystem::path& path) {
  return ::unlink(path.c_str()) == 0 || errno == ENOENT;
}

}  // namespace mw::files
