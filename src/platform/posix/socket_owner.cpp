/*
 * Finds which user owns the TCP listener that a loopback connection would reach, by reading the
 * kernel's tables in /proc/net/tcp and /proc/net/tcp6. Each line is split into words; its local
 * and remote hex endpoints are decoded into Endpoint's 16-byte IPv4-mapped form, and its state and
 * uid fields are read. TcpTable then searches these sockets. loopbackPortHeldByOtherUser ties the
 * steps together: it checks that the host is loopback, builds the target endpoints, reads the
 * table, and compares each listener's uid with the effective user ID.
 */
#include "platform/posix/socket_owner.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <string>

namespace mw::posix {

namespace {

// The first twelve bytes of ::ffff:a.b.c.d. Every IPv4 address is stored after them, so both
// families compare with plain equality.
constexpr std::array<std::uint8_t, 12> kV4MappedPrefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

bool hasPrefix(const Endpoint& endpoint, const std::array<std::uint8_t, 12>& prefix) {
  return std::equal(prefix.begin(), prefix.end(), endpoint.address.begin());
}

// One 32-bit word of an address as the kernel prints it: the word's bytes, as they lie in
// memory, read as a number in this machine's byte order and written in hexadecimal. Read back
// the same way, the bytes come out as they were, on any machine.
bool readWord(std::string_view hex, std::uint8_t* out) {
  std::uint32_t word = 0;
  const auto [end, error] = std::from_chars(hex.data(), hex.data() + hex.size(), word, 16);
  if (error != std::errc() || end != hex.data() + hex.size()) return false;
  // Copying the number's bytes back undoes the kernel's printing. For example, on a little-endian
  // machine "0100007F" reads as 0x0100007F, which lies in memory as 7F 00 00 01: 127.0.0.1.
  std::memcpy(out, &word, sizeof word);
  return true;
}

// "0100007F:1F90" (IPv4) or 32 hexadecimal digits, a colon and the port (IPv6).
std::optional<Endpoint> readEndpoint(std::string_view text) {
  const auto colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view address = text.substr(0, colon);
  const std::string_view port = text.substr(colon + 1);
  Endpoint endpoint;
  // Eight digits make one IPv4 word, and 32 digits make four IPv6 words; any other length is not
  // an address.
  if (address.size() == 8) {
    std::copy(kV4MappedPrefix.begin(), kV4MappedPrefix.end(), endpoint.address.begin());
    if (!readWord(address, endpoint.address.data() + 12)) return std::nullopt;
  } else if (address.size() == 32) {
    for (std::size_t word = 0; word < 4; ++word)
      if (!readWord(address.substr(word * 8, 8), endpoint.address.data() + word * 4))
        return std::nullopt;
  } else {
    return std::nullopt;
  }
  // The port is always four hex digits, e.g. "1F90" is 8080. It is read as a number, so byte order
  // does not affect it.
  if (port.size() != 4) return std::nullopt;
  const auto [end, error] =
      std::from_chars(port.data(), port.data() + port.size(), endpoint.port, 16);
  if (error != std::errc() || end != port.data() + port.size()) return std::nullopt;
  return endpoint;
}

template <typename Number>
bool readNumber(std::string_view text, Number& out, int base) {
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), out, base);
  return error == std::errc() && end == text.data() + text.size();
}

// Splits at spaces and tabs. Runs of them give no empty words, so the table's padded columns keep
// their field positions.
std::vector<std::string_view> words(std::string_view line) {
  std::vector<std::string_view> found;
  std::size_t at = 0;
  while ((at = line.find_first_not_of(" \t", at)) != std::string_view::npos) {
    const std::size_t end = std::min(line.find_first_of(" \t", at), line.size());
    found.push_back(line.substr(at, end - at));
    at = end;
  }
  return found;
}

// The whole of a file under /proc, which tells no size in advance. Opened close-on-exec: the
// URL loader's thread reads these while other threads may start processes.
std::optional<std::string> readProcFile(const char* path) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  char buffer[16384];
  for (;;) {
    // A read interrupted by a signal is retried. End of file returns the text gathered so far; any
    // other error returns nothing, and the descriptor is closed either way.
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got > 0) {
      text.append(buffer, static_cast<std::size_t>(got));
    } else if (got == 0 || errno != EINTR) {
      const bool ok = got == 0;
      ::close(fd);
      if (!ok) return std::nullopt;
      return text;
    }
  }
}

// Strips one pair of brackets, as in "[::1]", so that inet_pton and the name check see a bare
// host.
std::string_view withoutBrackets(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    return host.substr(1, host.size() - 2);
  return host;
}

}  // namespace

std::optional<Endpoint> Endpoint::parse(std::string_view numericAddress, int port) {
  if (port < 0 || port > 65535) return std::nullopt;
  const std::string text(withoutBrackets(numericAddress));
  Endpoint endpoint;
  endpoint.port = static_cast<std::uint16_t>(port);
  in_addr v4{};
  in6_addr v6{};
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    std::copy(kV4MappedPrefix.begin(), kV4MappedPrefix.end(), endpoint.address.begin());
    std::memcpy(endpoint.address.data() + 12, &v4, 4);
  } else if (inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
    std::memcpy(endpoint.address.data(), &v6, 16);
  } else {
    return std::nullopt;
  }
  return endpoint;
}

bool Endpoint::isV4() const { return hasPrefix(*this, kV4MappedPrefix); }

bool Endpoint::isLoopback() const {
  // An IPv4 address is loopback when its first byte, at index 12 here, is 127.
  if (isV4()) return address[12] == 127;
  static constexpr std::array<std::uint8_t, 16> kV6Loopback = {0, 0, 0, 0, 0, 0, 0, 0,
                                                               0, 0, 0, 0, 0, 0, 0, 1};
  return address == kV6Loopback;
}

bool Endpoint::isWildcard() const {
  // For IPv4 only the last four bytes are checked, because the mapped prefix itself is not zero.
  const auto from = isV4() ? address.begin() + 12 : address.begin();
  return std::all_of(from, address.end(), [](std::uint8_t byte) { return byte == 0; });
}

std::vector<TcpSocket> parseTcpTable(std::string_view text) {
  std::vector<TcpSocket> sockets;
  while (!text.empty()) {
    // A last line without a newline still counts, and the prefix removal is capped at the text's
    // size so it never runs past the end.
    const std::size_t end = std::min(text.find('\n'), text.size());
    const auto fields = words(text.substr(0, end));
    text.remove_prefix(std::min(end + 1, text.size()));
    // sl, local address, remote address, state, queues, timer, retransmits, uid, ...
    if (fields.size() < 8 || fields[0].empty() || fields[0].back() != ':') continue;
    const auto local = readEndpoint(fields[1]);
    const auto remote = readEndpoint(fields[2]);
    TcpSocket socket;
    // The state field is hexadecimal and the uid field decimal; a line whose endpoints or numbers
    // do not read is skipped.
    if (!local || !remote || !readNumber(fields[3], socket.state, 16) ||
        !readNumber(fields[7], socket.uid, 10))
      continue;
    socket.local = *local;
    socket.remote = *remote;
    sockets.push_back(socket);
  }
  return sockets;
}

std::optional<TcpTable> TcpTable::read() {
  const auto v4 = readProcFile("/proc/net/tcp");
  const auto v6 = readProcFile("/proc/net/tcp6");
  // One unreadable file is allowed, for example when IPv6 is absent; its text is then parsed as
  // empty.
  if (!v4 && !v6) return std::nullopt;
  std::vector<TcpSocket> sockets = parseTcpTable(v4.value_or(""));
  const std::vector<TcpSocket> more = parseTcpTable(v6.value_or(""));
  sockets.insert(sockets.end(), more.begin(), more.end());
  return TcpTable(std::move(sockets));
}

std::optional<std::uint32_t> TcpTable::peerOwner(const Endpoint& ours, const Endpoint& peer) const {
  // The first matching socket wins; time-wait remains are passed over.
  for (const TcpSocket& socket : sockets_)
    if (socket.local == peer && socket.remote == ours && socket.state != kTcpTimeWait)
      return socket.uid;
  return std::nullopt;
}

std::optional<std::uint32_t> TcpTable::listenerOwner(const Endpoint& target) const {
  // Gives the uid of the first listener on the target's port whose local end passes `bound`.
  const auto find = [&](auto&& bound) -> std::optional<std::uint32_t> {
    for (const TcpSocket& socket : sockets_)
      if (socket.state == kTcpListen && socket.local.port == target.port && bound(socket.local))
        return socket.uid;
    return std::nullopt;
  };
  // The kernel prefers a listener bound to the address itself; of those bound to every
  // address, an IPv4 one before an IPv6 one for IPv4.
  if (auto owner = find([&](const Endpoint& local) { return local.address == target.address; }))
    return owner;
  if (auto owner = find([&](const Endpoint& local) {
        return local.isWildcard() && local.isV4() == target.isV4();
      }))
    return owner;
  // Only an IPv4 target falls back to an IPv6 wildcard listener; an IPv6 target is never matched
  // to an IPv4 wildcard.
  if (target.isV4())
    return find([](const Endpoint& local) { return local.isWildcard() && !local.isV4(); });
  return std::nullopt;
}

bool isLoopbackHost(std::string_view host) {
  host = withoutBrackets(host);
  // A numeric host is judged by its address alone; port 0 only lets parse succeed.
  if (const auto numeric = Endpoint::parse(host, 0)) return numeric->isLoopback();
  // A trailing dot, as in "localhost.", names the same host. The name is then lower-cased in ASCII
  // only, so "LocalHost" matches too.
  if (host.ends_with('.')) host.remove_suffix(1);
  std::string name(host);
  std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) {
    return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  });
  return name == "localhost" || name.ends_with(".localhost");
}

bool loopbackPortHeldByOtherUser(std::string_view host, int port) {
  if (!isLoopbackHost(host)) return false;
  std::vector<Endpoint> targets;
  if (auto numeric = Endpoint::parse(host, port)) {
    targets.push_back(*numeric);
  } else {
    // A name such as "localhost" may reach either family, so both loopback addresses are checked,
    // and either one held by another user is enough.
    for (const char* address : {"127.0.0.1", "::1"})
      if (auto endpoint = Endpoint::parse(address, port)) targets.push_back(*endpoint);
  }
  if (targets.empty()) return false;
  const auto table = TcpTable::read();
  if (!table) return false;
  // The effective user ID is what each listener's uid is compared with.
  const std::uint32_t me = static_cast<std::uint32_t>(::geteuid());
  return std::any_of(targets.begin(), targets.end(), [&](const Endpoint& target) {
    const auto owner = table->listenerOwner(target);
    return owner && *owner != me;
  });
}

}  // namespace mw::posix
