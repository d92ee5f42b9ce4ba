#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

namespace mw::test {

// A numeric IPv4 or IPv6 address and a port, as the socket calls take them. `length` is 0
// when `address` is not numeric.
struct SocketAddress {
  sockaddr_storage storage{};
  socklen_t length = 0;
  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }
};
SocketAddress socketAddress(const std::string& address, int port);

// The user ID the foreign listener runs as: "nobody", which no test runs as.
inline constexpr uid_t kOtherUser = 65534;

// A TCP listener that belongs to another user of this computer, as a program of another
// user that took a port first would: a child process that becomes `uid` and only then makes
// its socket (a socket belongs to whoever made it), binds `address` (IPv4 or IPv6, numeric;
// "::" takes IPv4 connections too) on `port`, 0 for a free one, and answers every request
// with 200 and a body, as a Studio would. It records how many bytes arrived on each
// connection it accepted.
//
// Becoming another user takes root (or the capability to change user IDs): where the test
// cannot, available() is false and whyNot() says why, for GTEST_SKIP.
class ForeignListener {
 public:
  explicit ForeignListener(const std::string& address = "127.0.0.1", int port = 0,
                           uid_t uid = kOtherUser);
  ~ForeignListener();  // kills and reaps the child
  ForeignListener(const ForeignListener&) = delete;
  ForeignListener& operator=(const ForeignListener&) = delete;

  bool available() const { return port_ > 0; }
  const std::string& whyNot() const { return whyNot_; }
  int port() const { return port_; }

  // The bytes that arrived on each connection that has ended so far, in order: 0 for a
  // connection on which nothing was sent. Waits, up to `patience`, until there are at least
  // `count` of them.
  std::vector<std::size_t> connections(
      std::size_t count = 0, std::chrono::milliseconds patience = std::chrono::seconds(10));

 private:
  pid_t pid_ = -1;
  int records_ = -1;  // read end of the child's pipe
  int port_ = 0;
  std::string whyNot_;
  std::vector<std::size_t> seen_;
};

}  // namespace mw::test
