#pragma once

// Who holds a TCP socket on this computer. On a computer that several people use, a port on
// 127.0.0.1 belongs to whichever program took it first, whoever's it is; before anything of
// this user's (the suite's login first of all) goes to a program on this computer, the program
// must be this user's own. The kernel keeps the owner of every socket in its TCP table.

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace mw::posix {

// A TCP endpoint as the kernel's table names it: an IPv6 address, an IPv4 address in its
// IPv4-mapped form (::ffff:a.b.c.d) so that both families compare alike, and a port.
struct Endpoint {
  std::array<std::uint8_t, 16> address{};
  std::uint16_t port = 0;

  // From a numeric IPv4 or IPv6 address, in brackets or not; nothing for anything else
  // (names included) or a port outside 0 to 65535.
  static std::optional<Endpoint> parse(std::string_view numericAddress, int port);
  bool isV4() const;
  bool isLoopback() const;  // 127.0.0.0/8 or ::1
  bool isWildcard() const;  // 0.0.0.0 or ::
  bool operator==(const Endpoint&) const = default;
};

// One socket of the kernel's TCP table.
struct TcpSocket {
  Endpoint local;
  Endpoint remote;
  int state = 0;  // the kernel's TCP state
  // The user that made the socket. A connection a listener accepted carries its listener's.
  std::uint32_t uid = 0;
};

inline constexpr int kTcpListen = 0x0A;
inline constexpr int kTcpTimeWait = 0x06;  // a closed connection's remains, with no owner

// The sockets listed in the text of /proc/net/tcp or /proc/net/tcp6. The heading, and any
// line that does not read as a socket, are skipped.
std::vector<TcpSocket> parseTcpTable(std::string_view text);

// The TCP sockets of this process's network namespace, as they were when read.
class TcpTable {
 public:
  explicit TcpTable(std::vector<TcpSocket> sockets) : sockets_(std::move(sockets)) {}
  // Reads /proc/net/tcp and /proc/net/tcp6; nothing when neither can be read.
  static std::optional<TcpTable> read();

  // The owner of the far end of a connection whose near end is `ours` and whose far end is
  // `peer`: the socket with those two ends swapped. Nothing when it is not in the table: it
  // belongs to another computer, or it has closed already.
  std::optional<std::uint32_t> peerOwner(const Endpoint& ours, const Endpoint& peer) const;

  // The owner of the listening socket that a connection to `target` would reach, chosen as
  // the kernel chooses: a listener bound to that very address first, then one bound to every
  // address (an IPv6 one takes IPv4 connections too, unless it is limited to IPv6, which the
  // table does not show). Nothing when nothing listens there.
  std::optional<std::uint32_t> listenerOwner(const Endpoint& target) const;

  const std::vector<TcpSocket>& sockets() const { return sockets_; }

 private:
  std::vector<TcpSocket> sockets_;
};

// Whether `host` names this computer's loopback: an address in 127.0.0.0/8, ::1 (in brackets
// or not), or "localhost" and the names below it, which name resolution keeps on loopback.
bool isLoopbackHost(std::string_view host);

// Whether a connection to `host`:`port` would reach another user's program on this computer:
// `host` is a loopback host, and the listener a connection there would reach was made by a
// user other than this process's effective user. For "localhost", which may be reached over
// IPv4 or IPv6, either counts. False for every other host, when nothing listens, and when the
// table cannot be read. The answer holds when it is given: the port may change hands later.
bool loopbackPortHeldByOtherUser(std::string_view host, int port);

}  // namespace mw::posix
