/*
 * Starts a child process that takes another user's ID before making a TCP listener, so tests can
 * face a port that someone else holds. The constructor forks, and the child drops its groups and
 * its group and user IDs, asks to be killed when the parent dies, then binds and listens. It
 * writes one Start record through a pipe: either its port, or the step that failed and its errno.
 * After that it writes one 64-bit byte count per finished connection, which connections() reads
 * from the same pipe; the destructor kills and reaps it.
 */
#include "support/foreign_listener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace mw::test {
namespace {

// The first record the child sends: the port it listens on, or the step that failed and
// its errno.
struct Start {
  // Numbers 1 to 8 are the steps passed to fail() in runChild, and they index kSteps.
  std::int32_t failedStep;  // 0: listening
  std::int32_t value;       // the port, or errno
};

// Step names indexed by failedStep; entry 0 is never shown, since 0 means the listener started.
constexpr const char* kSteps[] = {
    "",       "setgroups", "setresgid", "setresuid",  "parent-death signal",
    "socket", "bind",      "listen",    "getsockname"};

// The Content-Length of 22 is the length of the body that follows the blank line.
constexpr char kAnswer[] =
    "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 22\r\nConnection: close\r\n\r\n"
    "not this user's Studio";

// Writes all of a buffer, as the child must (it has nothing but system calls).
void writeAll(int fd, const void* data, std::size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t done = ::write(fd, p, size);
    // A write interrupted by a signal is retried; an error or a zero-byte write ends the loop, and
    // the rest stays unsent.
    if (done < 0 && errno == EINTR) continue;
    if (done <= 0) return;
    p += done;
    size -= static_cast<std::size_t>(done);
  }
}

// Everything the child does, in system calls only: the test process may have other threads,
// and after fork() only async-signal-safe calls are allowed.
[[noreturn]] void runChild(int out, pid_t parent, uid_t uid, const sockaddr_storage& address,
                           socklen_t length) {
  // Reports the failing step with the current errno, then ends the child with _exit, which runs no
  // exit handlers and flushes no inherited stdio buffers.
  const auto fail = [&](std::int32_t step) {
    const Start start{step, errno};
    writeAll(out, &start, sizeof start);
    _exit(1);
  };
  // Groups are cleared and the group IDs changed before the user ID, because once the user ID is
  // no longer root they could not be changed.
  if (setgroups(0, nullptr) != 0) fail(1);
  if (setresgid(uid, uid, uid) != 0) fail(2);
  if (setresuid(uid, uid, uid) != 0) fail(3);
  // A change of user clears the parent-death signal, so it is set only now.
  if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail(4);
  // If the parent died before the signal was set, nothing would kill this child, so it ends at
  // once; the parent then reads no Start record.
  if (getppid() != parent) _exit(1);

  const int listener = ::socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener < 0) fail(5);
  const int on = 1;
  const int off = 0;
  // SO_REUSEADDR lets a port from a recently closed socket be bound again.
  setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  // Clearing IPV6_V6ONLY lets a socket bound to "::" accept IPv4 connections too.
  if (address.ss_family == AF_INET6)
    setsockopt(listener, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  if (::bind(listener, reinterpret_cast<const sockaddr*>(&address), length) != 0) fail(6);
  if (::listen(listener, 16) != 0) fail(7);
  sockaddr_storage bound{};
  socklen_t boundLength = sizeof bound;
  // The port is read back after binding, because port 0 asks the kernel for a free one.
  if (getsockname(listener, reinterpret_cast<sockaddr*>(&bound), &boundLength) != 0) fail(8);
  const in_port_t port = bound.ss_family == AF_INET
                             ? reinterpret_cast<const sockaddr_in&>(bound).sin_port
                             : reinterpret_cast<const sockaddr_in6&>(bound).sin6_port;
  const Start start{0, ntohs(port)};
  writeAll(out, &start, sizeof start);

  for (;;) {
    // Interrupted and aborted accepts are retried; any other error ends the child, which closes
    // the pipe.
    const int connection = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      _exit(1);
    }
    // Reads until the head of a request has arrived, the client closes, or 3 s pass.
    std::uint64_t received = 0;
    char tail[4] = {};
    bool head = false;
    // Only poll timeouts add to `waited`, so the 3 s limit counts idle time; data that keeps
    // arriving keeps the loop reading.
    for (int waited = 0; !head && waited < 3000;) {
      pollfd ready{connection, POLLIN, 0};
      const int events = ::poll(&ready, 1, 100);
      if (events == 0) {
        waited += 100;
        continue;
      }
      if (events < 0) {
        if (errno == EINTR) continue;
        break;
      }
      char buffer[4096];
      const ssize_t got = ::read(connection, buffer, sizeof buffer);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;
      received += static_cast<std::uint64_t>(got);
      // The last four bytes are kept across reads, so a blank line split between two reads is
      // still found; every byte read is counted, including any after it.
      for (ssize_t i = 0; i < got && !head; ++i) {
        tail[0] = tail[1];
        tail[1] = tail[2];
        tail[2] = tail[3];
        tail[3] = buffer[i];
        head = std::memcmp(tail, "\r\n\r\n", 4) == 0;
      }
    }
    // Only a connection whose request head arrived gets the answer. A connection that closed or
    // stayed silent is closed unanswered, and its byte count is still recorded.
    if (head) writeAll(connection, kAnswer, sizeof kAnswer - 1);
    ::close(connection);
    // One 8-byte record per finished connection, read by connections().
    writeAll(out, &received, sizeof received);
  }
}

}  // namespace

// IPv4 is tried first. An address that parses as neither leaves length 0, which the constructor
// reports; for example, "::" fails as IPv4 and fills a sockaddr_in6.
SocketAddress socketAddress(const std::string& address, int port) {
  SocketAddress out;
  auto& v4 = reinterpret_cast<sockaddr_in&>(out.storage);
  auto& v6 = reinterpret_cast<sockaddr_in6&>(out.storage);
  if (inet_pton(AF_INET, address.c_str(), &v4.sin_addr) == 1) {
    v4.sin_family = AF_INET;
    v4.sin_port = htons(static_cast<in_port_t>(port));
    out.length = sizeof v4;
  } else if (inet_pton(AF_INET6, address.c_str(), &v6.sin6_addr) == 1) {
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(static_cast<in_port_t>(port));
    out.length = sizeof v6;
  }
  return out;
}

ForeignListener::ForeignListener(const std::string& address, int port, uid_t uid) {
  const SocketAddress target = socketAddress(address, port);
  if (!target.length) {
    whyNot_ = "not a numeric address: " + address;
    return;
  }
  // Checked before forking, since without root the child's change of user IDs would fail.
  if (geteuid() != 0) {
    whyNot_ = "a listener of another user can only be made by root, and this test runs as uid " +
              std::to_string(geteuid());
    return;
  }
  int ends[2];
  // O_CLOEXEC keeps the pipe out of programs the test process runs.
  if (pipe2(ends, O_CLOEXEC) != 0) {
    whyNot_ = std::string("pipe: ") + std::strerror(errno);
    return;
  }
  const pid_t parent = getpid();
  pid_ = fork();
  if (pid_ == 0) {
    ::close(ends[0]);
    runChild(ends[1], parent, uid, target.storage, target.length);
  }
  ::close(ends[1]);
  // With the write end closed here, the read end sees end-of-file once the child exits.
  records_ = ends[0];
  if (pid_ < 0) {
    whyNot_ = std::string("fork: ") + std::strerror(errno);
    return;
  }
  Start start{-1, 0};
  pollfd ready{records_, POLLIN, 0};
  // Waits up to 10 s for the Start record. A child that exits early closes the pipe, so the short
  // read makes this fail.
  if (::poll(&ready, 1, 10000) != 1 || ::read(records_, &start, sizeof start) != sizeof start) {
    whyNot_ = "the listener's process did not start";
    return;
  }
  if (start.failedStep != 0) {
    // A step number outside kSteps is reported as "start".
    const auto step = static_cast<std::size_t>(start.failedStep);
    whyNot_ = std::string("the listener's process could not ") +
              (step < std::size(kSteps) ? kSteps[step] : "start") + ": " +
              std::strerror(start.value);
    return;
  }
  // A positive port is what available() checks.
  port_ = start.value;
}

ForeignListener::~ForeignListener() {
  // pid_ stays -1 when fork failed or was never reached, so no process is killed.
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    // Retries waitpid after a signal, so the child is reaped and leaves no zombie.
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  if (records_ >= 0) ::close(records_);
}

std::vector<std::size_t> ForeignListener::connections(std::size_t count,
                                                      std::chrono::milliseconds patience) {
  // When the listener never started, there is no pipe, and the list stays empty.
  if (records_ < 0) return seen_;
  const auto deadline = std::chrono::steady_clock::now() + patience;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // Whatever is already there is read even when the patience is spent.
    const int wait = seen_.size() >= count ? 0 : static_cast<int>(std::max<long>(0, left.count()));
    pollfd ready{records_, POLLIN, 0};
    // A timeout, an error or a closed pipe ends the loop; records already read stay in seen_.
    if (::poll(&ready, 1, wait) != 1) break;
    std::uint64_t received = 0;
    if (::read(records_, &received, sizeof received) != sizeof received) break;
    // Records add up across calls, so each call returns every connection since the listener
    // started.
    seen_.push_back(static_cast<std::size_t>(received));
  }
  return seen_;
}

}  // namespace mw::test
