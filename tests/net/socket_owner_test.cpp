// Programs of other users on this computer's loopback, found with their owners in the
// kernel's TCP table.
//
// A listener of another user is made by a child process that becomes "nobody" before it
// makes its socket; that takes root, so these tests skip, saying why, where they cannot.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/posix/socket_owner.h"
#include "support/foreign_listener.h"
#include "support/loopback_server.h"

namespace mw {
namespace {

using posix::Endpoint;
using test::ForeignListener;
using test::kOtherUser;

const std::uint32_t kMe = static_cast<std::uint32_t>(::geteuid());

#define SKIP_WITHOUT(listener)                                              \
  if (!(listener).available()) {                                            \
    GTEST_SKIP() << "no listener of another user: " << (listener).whyNot(); \
  }

// A socket of this test's own: listening on address:port (port 0: a free one), or connected
// to it. Closed when it goes.
class OwnSocket {
 public:
  static OwnSocket listening(const std::string& address, int port = 0) {
    OwnSocket own(address, port);
    if (own.fd_ >= 0 &&
        (::bind(own.fd_, own.address_.get(), own.address_.length) != 0 ||
         ::listen(own.fd_, 8) != 0)) {
      own.close();
    }
    own.readPort();
    return own;
  }
  static OwnSocket connected(const std::string& address, int port) {
    OwnSocket own(address, port);
    if (own.fd_ >= 0 && ::connect(own.fd_, own.address_.get(), own.address_.length) != 0)
      own.close();
    return own;
  }
  OwnSocket(OwnSocket&& other) noexcept
      : fd_(std::exchange(other.fd_, -1)), port_(other.port_), address_(other.address_) {}
  ~OwnSocket() { close(); }

  bool ok() const { return fd_ >= 0; }
  int port() const { return port_; }
  // The near end of a connected socket, as the kernel's table names it.
  std::optional<Endpoint> nearEnd() const {
    sockaddr_storage own{};
    socklen_t length = sizeof own;
    if (getsockname(fd_, reinterpret_cast<struct sockaddr*>(&own), &length) != 0)
      return std::nullopt;
    char text[INET6_ADDRSTRLEN] = {};
    int port = 0;
    if (own.ss_family == AF_INET) {
      const auto& in = reinterpret_cast<const sockaddr_in&>(own);
      inet_ntop(AF_INET, &in.sin_addr, text, sizeof text);
      port = ntohs(in.sin_port);
    } else {
      const auto& in6 = reinterpret_cast<const sockaddr_in6&>(own);
      inet_ntop(AF_INET6, &in6.sin6_addr, text, sizeof text);
      port = ntohs(in6.sin6_port);
    }
    return Endpoint::parse(text, port);
  }

 private:
  OwnSocket(const std::string& address, int port) : address_(test::socketAddress(address, port)) {
    if (address_.length) fd_ = ::socket(address_.storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  }
  void readPort() {
    sockaddr_storage bound{};
    socklen_t length = sizeof bound;
    if (fd_ < 0 || getsockname(fd_, reinterpret_cast<struct sockaddr*>(&bound), &length) != 0)
      return;
    port_ = ntohs(bound.ss_family == AF_INET ? reinterpret_cast<sockaddr_in&>(bound).sin_port
                                             : reinterpret_cast<sockaddr_in6&>(bound).sin6_port);
  }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  int fd_ = -1;
  int port_ = 0;
  test::SocketAddress address_;
};

std::optional<std::uint32_t> listenerOwner(const std::string& address, int port) {
  const auto table = posix::TcpTable::read();
  const auto target = Endpoint::parse(address, port);
  if (!table || !target) return std::nullopt;
  return table->listenerOwner(*target);
}

TEST(SocketOwner, AListenerIsFoundWithItsOwnerWhereverItListensForLoopback) {
  struct Case {
    const char* bound;   // where the listener listens
    const char* target;  // where a connection is made to
    const char* host;    // the host as a URL names it
  };
  const std::vector<Case> cases = {
      {"127.0.0.1", "127.0.0.1", "127.0.0.1"},
      {"127.0.0.1", "127.0.0.1", "localhost"},
      {"127.0.0.2", "127.0.0.2", "127.0.0.2"},
      {"0.0.0.0", "127.0.0.1", "127.0.0.1"},  // every IPv4 address
      {"::", "127.0.0.1", "127.0.0.1"},       // every address, IPv4 included
      {"::1", "::1", "[::1]"},
      {"::1", "::1", "localhost"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.bound) + " reached as " + c.host);
    {
      const OwnSocket own = OwnSocket::listening(c.bound);
      ASSERT_TRUE(own.ok());
      EXPECT_EQ(listenerOwner(c.target, own.port()), kMe);
      EXPECT_FALSE(posix::loopbackPortHeldByOtherUser(c.host, own.port()));
    }
    ForeignListener foreign(c.bound);
    SKIP_WITHOUT(foreign);
    EXPECT_EQ(listenerOwner(c.target, foreign.port()), kOtherUser);
    EXPECT_TRUE(posix::loopbackPortHeldByOtherUser(c.host, foreign.port()));
    // Only this computer's loopback is asked about: another host is another computer.
    EXPECT_FALSE(posix::loopbackPortHeldByOtherUser("studio-mac.example.test", foreign.port()));
    EXPECT_FALSE(posix::loopbackPortHeldByOtherUser("192.0.2.7", foreign.port()));
  }
  // Nothing listening is nobody's port.
  const int unused = test::unusedPort();
  EXPECT_EQ(listenerOwner("127.0.0.1", unused), std::nullopt);
  EXPECT_FALSE(posix::loopbackPortHeldByOtherUser("127.0.0.1", unused));
}

TEST(SocketOwner, AListenerOnTheAddressItselfComesBeforeOneOnEveryAddress) {
  // Listeners of different users on one port overlap only where the kernel lets them: one
  // limited to IPv6 beside IPv4 ones, or any of them beside a listener on another address.
  // The table is made up here, as the kernel would list such neighbours.
  const auto listener = [](const char* address, std::uint32_t uid) {
    posix::TcpSocket socket;
    socket.local = *Endpoint::parse(address, 8790);
    socket.remote = *Endpoint::parse("::", 0);
    socket.state = posix::kTcpListen;
    socket.uid = uid;
    return socket;
  };
  struct Case {
    const char* name;
    std::vector<posix::TcpSocket> sockets;
    const char* target;
    std::optional<std::uint32_t> owner;
  };
  const std::vector<Case> cases = {
      {"the address itself before every IPv4 address",
       {listener("0.0.0.0", 2), listener("127.0.0.1", 1)},
       "127.0.0.1",
       1},
      {"every IPv4 address before every address",
       {listener("::", 3), listener("0.0.0.0", 2)},
       "127.0.0.1",
       2},
      {"every address, for IPv4", {listener("::", 3)}, "127.0.0.1", 3},
      {"every address, for IPv6", {listener("0.0.0.0", 2), listener("::", 3)}, "::1", 3},
      {"IPv4 listeners do not take IPv6", {listener("0.0.0.0", 2)}, "::1", std::nullopt},
      {"another loopback address is another address",
       {listener("127.0.0.2", 2)},
       "127.0.0.1",
       std::nullopt},
      {"the IPv6 loopback itself before every address",
       {listener("::", 3), listener("::1", 1)},
       "::1",
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto sockets = c.sockets;
    // A connection on the same port is no listener.
    posix::TcpSocket connection = listener(c.target, 4);
    connection.state = 0x01;
    sockets.insert(sockets.begin(), connection);
    EXPECT_EQ(posix::TcpTable(sockets).listenerOwner(*Endpoint::parse(c.target, 8790)), c.owner);
    EXPECT_EQ(posix::TcpTable(sockets).listenerOwner(*Endpoint::parse(c.target, 8791)),
              std::nullopt);
  }
}

TEST(SocketOwner, TheFarEndOfAConnectionCarriesItsListenersOwner) {
  ForeignListener foreign;
  SKIP_WITHOUT(foreign);
  const OwnSocket own = OwnSocket::listening("127.0.0.1");
  ASSERT_TRUE(own.ok());
  for (const auto& [port, owner] : std::vector<std::pair<int, std::uint32_t>>{
           {foreign.port(), kOtherUser}, {own.port(), kMe}}) {
    const OwnSocket connection = OwnSocket::connected("127.0.0.1", port);
    ASSERT_TRUE(connection.ok());
    const auto near = connection.nearEnd();
    ASSERT_TRUE(near);
    const auto table = posix::TcpTable::read();
    ASSERT_TRUE(table);
    EXPECT_EQ(table->peerOwner(*near, *Endpoint::parse("127.0.0.1", port)), owner) << port;
    // The near end is this test's own socket, and no connection leads from elsewhere to it.
    EXPECT_EQ(table->peerOwner(*Endpoint::parse("127.0.0.1", port), *near), kMe);
    EXPECT_EQ(table->peerOwner(*near, *Endpoint::parse("127.0.0.9", port)), std::nullopt);
  }
}

TEST(SocketOwner, LinesThatAreNotSocketsAreSkipped) {
  const std::string listener =
      "   0: 0100007F:1EB6 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000  0 1 1";
  const std::vector<std::string> damaged = {
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid",
      "",
      "   0: 0100007F:1EB6 00000000:0000 0A",
      "   0: 0100007F1EB6 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000",
      "   0: 0100007:1EB6 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000",
      "   0: 0100007F:1EB6 00000000:0000 0A 00000000:00000000 00:00000000 00000000  -1",
      "   0: 0100007F:1EB6 00000000:0000 0A 00000000:00000000 00:00000000 00000000  99999999999",
      "   0: 0100007G:1EB6 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000",
      "   0: 0100007F:1EB6F 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000",
      "   0  0100007F:1EB6 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000",
  };
  for (const std::string& line : damaged) {
    SCOPED_TRACE(line);
    const auto sockets = posix::parseTcpTable(line + "\n" + listener + "\n" + line);
    ASSERT_EQ(sockets.size(), 1u);
    EXPECT_EQ(sockets[0].local.port, 0x1EB6);
    EXPECT_EQ(sockets[0].state, posix::kTcpListen);
    EXPECT_EQ(sockets[0].uid, 1000u);
  }
}

}  // namespace
}  // namespace mw
