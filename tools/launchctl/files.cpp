/*
 * Small POSIX file helpers that report failures as "what: strerror" strings through describe.
 * readText reads through an Fd that closes the descriptor on every return.
 */
#include "launchctl/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/files.h"
#include "launchctl/fd.h"

namespace launchctl {

std::string describe(const std::string& what, int error) {
  return what + ": " + std::strerror(error);
}

bool makeFolders(const std::string& path, mode_t mode, std::string& error) {
  // Searching from index 1 skips the leading slash. For /a/b, mkdir runs on "/a" and then on
  // "/a/b"; on the last pass slash is npos and substr takes the whole path.
  for (std::size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
    std::string part = path.substr(0, slash);
    if (::mkdir(part.c_str(), mode) != 0 && errno != EEXIST) {
      error = describe(part, errno);
      return false;
    }
    if (slash == std::string::npos) {
      return true;
    }
  }
}

bool writeAll(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

bool writeAtomically(const std::string& path, const std::string& text, mode_t mode,
                     std::string& error) {
  // errno is cleared first, so a failure that sets no errno is reported as EIO rather than as a
  // stale value.
  errno = 0;
  if (!mw::files::writeAtomically(path, text, mode)) {
    error = describe(path, errno != 0 ? errno : EIO);
    return false;
  }
  return true;
}

std::optional<std::string> readText(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) {
    return std::nullopt;
  }
  std::string text;
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return n == 0 ? std::optional<std::string>(text) : std::nullopt;
    }
    text.append(buffer, static_cast<std::size_t>(n));
  }
}

}  // namespace launchctl
