/*
 * onASmallDisk() forks. The child leaves the test's mount namespace, makes every mount private and
 * mounts the tmpfs, then runs the body on a SmallDisk and exits 1 or 0 according to HasFailure().
 * If setup fails, the child instead writes its reason to a close-on-exec pipe and exits with
 * kNotSetUp. The parent reads the pipe to end of file, reaps the child and turns its exit status
 * into a SmallDiskRun.
 */
#include "support/small_disk.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

namespace mw::test {

namespace {

constexpr int kNotSetUp = 77;

std::string filler(const std::filesystem::path& folder) { return (folder / ".filler").string(); }

void writeAll(int fd, const std::string& text) {
  const char* data = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, data, left);
    // EINTR retries; any other failure, or a write of zero bytes, gives up and leaves the rest
    // unwritten.
    if (n <= 0 && errno != EINTR) return;
    if (n > 0) {
      data += n;
      left -= static_cast<std::size_t>(n);
    }
  }
}

}  // namespace

bool SmallDisk::fill() {
  const int fd = ::open(filler(folder_).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const std::vector<char> block(4096, 'x');
  // Whole pages first, then single bytes for what is left of the last one.
  while (::write(fd, block.data(), block.size()) > 0) {
  }
  while (::write(fd, block.data(), 1) > 0) {
  }
  // errno is that of the last failed write: ENOSPC means the disk is full, and any other error
  // reports false.
  const bool full = errno == ENOSPC;
  ::close(fd);
  return full;
}

void SmallDisk::free() { ::unlink(filler(folder_).c_str()); }

bool SmallDisk::setReadOnly(bool readOnly) {
  const unsigned long flags = MS_REMOUNT | (readOnly ? MS_RDONLY : 0);
  // A remount with no source keeps the same tmpfs and changes only its flags; without MS_RDONLY it
  // is writable again.
  return ::mount(nullptr, folder_.c_str(), nullptr, flags, nullptr) == 0;
}

SmallDiskRun onASmallDisk(const std::filesystem::path& folder, std::size_t bytes,
                          const std::function<void(SmallDisk&)>& body) {
  SmallDiskRun run;
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  int reason[2];
  if (::pipe2(reason, O_CLOEXEC) != 0) {
    run.skipReason = "no pipe";
    return run;
  }
  // Flushed before fork() so that buffered output is not written twice, once by each process.
  std::fflush(stdout);
  std::fflush(stderr);
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(reason[0]);
    ::close(reason[1]);
    run.skipReason = "no fork";
    return run;
  }
  if (pid == 0) {
    ::close(reason[0]);
    auto refuse = [&](const std::string& what) {
      writeAll(reason[1], what + ": " + std::strerror(errno));
      ::_exit(kNotSetUp);
    };
    // A namespace of its own, whose mounts do not travel back to the test's.
    if (::unshare(CLONE_NEWNS) != 0) refuse("cannot make a mount namespace");
    // Without this, a shared root would carry the tmpfs mount back into the test's namespace.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
      refuse("cannot make the mounts private");
    const std::string options = "size=" + std::to_string(bytes) + ",mode=0755";
    if (::mount("tmpfs", folder.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0)
      refuse("cannot mount a tmpfs");
    ::close(reason[1]);
    SmallDisk disk(folder);
    body(disk);
    std::fflush(stdout);
    std::fflush(stderr);
    ::_exit(::testing::Test::HasFailure() ? 1 : 0);
  }
  ::close(reason[1]);
  std::string why;
  char buffer[256];
  for (ssize_t n; (n = ::read(reason[0], buffer, sizeof buffer)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    why.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(reason[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A child killed by a signal is not WIFEXITED, so it counts as ran but not passed.
  if (WIFEXITED(status) && WEXITSTATUS(status) == kNotSetUp) {
    run.skipReason = "a small disk needs a mount namespace and a tmpfs (" + why + ")";
    return run;
  }
  run.ran = true;
  run.passed = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return run;
}

}  // namespace mw::test
