#include "common/trusted_files.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <mutex>
#include <vector>

namespace mw::files {

namespace {

namespace fs = std::filesystem;

// The user's entry in the password database: name and primary group.
struct Account {
  std::string name;
  gid_t group = 0;
};

std::optional<Account> account(uid_t user) {
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(user, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) {
    return std::nullopt;
  }
  return Account{entry.pw_name, entry.pw_gid};
}

// True when the user belongs to the group and nobody else does, neither as a listed member
// nor by having it as primary group. A group with no members at all is not the user's.
bool isUsersAloneGroup(gid_t gid, uid_t user) {
  std::optional<Account> own = account(user);
  if (!own) return false;
  std::vector<char> buffer(65536);
  group entry{};
  group* found = nullptr;
  if (::getgrgid_r(gid, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) {
    return false;
  }
  bool member = own->group == gid;
  for (char** name = entry.gr_mem; *name != nullptr; ++name) {
    if (own->name != *name) return false;
    member = true;
  }
  if (!member) return false;

  // Walking the password database keeps a position shared by the whole process.
  static std::mutex walking;
  std::lock_guard<std::mutex> lock(walking);
  bool alone = true;
  ::setpwent();
  while (const passwd* other = ::getpwent()) {
    if (other->pw_gid == gid && other->pw_uid != user) {
      alone = false;
      break;
    }
  }
  ::endpwent();
  return alone;
}

// Why someone other than the owner could change what `info` describes; nothing when nobody
// could. A sticky folder (`stickyWillDo`, and the owner checked by the caller) lets others add
// names but not replace those of others.
std::optional<std::string> whyWritable(const struct stat& info, uid_t user, bool stickyWillDo) {
  if (stickyWillDo && (info.st_mode & S_ISVTX) != 0) return std::nullopt;
  if ((info.st_mode & S_IWOTH) != 0) return std::string("writable by others");
  if ((info.st_mode & S_IWGRP) != 0 && !isUsersAloneGroup(info.st_gid, user)) {
    return "writable by its group " + std::to_string(info.st_gid) + ", not the user's alone";
  }
  return std::nullopt;
}

std::string ownedBy(uid_t owner) { return "owned by user " + std::to_string(owner); }

fs::path resolved(const fs::path& folder) {
  char buffer[PATH_MAX];
  if (::realpath(folder.c_str(), buffer) != nullptr) return buffer;
  return folder.lexically_normal();
}

}  // namespace

std::optional<std::string> whyUntrusted(const fs::path& path, const struct stat& info, uid_t user,
                                        const fs::path& home) {
  if (!path.is_absolute()) return std::string("its path is not absolute");
  if (!S_ISREG(info.st_mode)) return std::string("it is not a regular file");
  if (info.st_uid != user) {
    return "it is " + ownedBy(info.st_uid) + ", not by user " + std::to_string(user);
  }
  if (auto writable = whyWritable(info, user, false)) return "it is " + *writable;

  const fs::path homeFolder = home.empty() ? fs::path() : resolved(home);
  const fs::path file = path.lexically_normal();
  bool underHome = false;
  if (!homeFolder.empty() && homeFolder != "/") {
    auto [end, rest] =
        std::mismatch(homeFolder.begin(), homeFolder.end(), file.begin(), file.end());
    underHome = end == homeFolder.end() && rest != file.end();
  }

  for (fs::path folder = file.parent_path();; folder = folder.parent_path()) {
    struct stat status {};
    if (::lstat(folder.c_str(), &status) != 0) {
      return "the folder " + folder.string() +
             " above it cannot be examined: " + std::strerror(errno);
    }
    if (!S_ISDIR(status.st_mode)) {
      return "the folder " + folder.string() + " above it is a link or not a folder";
    }
    if (status.st_uid != user && status.st_uid != 0) {
      return "the folder " + folder.string() + " above it is " + ownedBy(status.st_uid);
    }
    if (auto writable = whyWritable(status, user, !underHome)) {
      return "the folder " + folder.string() + " above it is " + *writable;
    }
    if ((underHome && folder == homeFolder) || folder == folder.root_path()) {
      return std::nullopt;
    }
  }
}

TrustedRead readTrusted(const fs::path& path, std::size_t maxBytes, uid_t user,
                        const fs::path& home) {
  TrustedRead read;
  char folder[PATH_MAX];
  if (path.filename().empty() || ::realpath(path.parent_path().c_str(), folder) == nullptr) {
    read.error = path.filename().empty() ? EISDIR : errno;
    return read;
  }
  const fs::path file = fs::path(folder) / path.filename();
  // O_NONBLOCK: a named pipe put at the name must not stall the open.
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW);
  if (fd < 0) {
    read.error = errno;
    return read;
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    read.error = errno;
    return read;
  }
  if (!S_ISREG(info.st_mode)) {
    read.error = S_ISDIR(info.st_mode) ? EISDIR : EINVAL;
    return read;
  }
  if (auto why = whyUntrusted(file, info, user, home)) {
    read.untrusted = *why;
    return read;
  }
  std::string content;
  char buffer[8192];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      read.error = errno;
      return read;
    }
    if (got == 0) break;
    content.append(buffer, static_cast<std::size_t>(got));
    if (content.size() > maxBytes) {
      read.error = EFBIG;
      return read;
    }
  }
  read.content = std::move(content);
  return read;
}

}  // namespace mw::files
