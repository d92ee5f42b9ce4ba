#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace mw::platform {

// Facts about the running process and its user.
class Environment {
 public:
  virtual ~Environment() = default;
  virtual std::filesystem::path homeDirectory() const = 0;
  virtual std::uint32_t userId() const = 0;
  virtual std::vector<std::string> arguments() const = 0;
  // Seconds since the Unix epoch.
  virtual double now() const = 0;
  // Whether a connection to `host`:`port` would reach another user's program on this
  // computer: `host` is this computer's loopback (an address in 127.0.0.0/8, ::1, or
  // localhost) and the program listening on the port there belongs to another user. False for
  // other hosts and when nothing listens. The URL loader checks every request itself; the web
  // engine makes its own connections, so this is asked before a loopback server's page is
  // loaded into it.
  virtual bool loopbackPortHeldByOtherUser(const std::string& host, int port) const = 0;
};

}  // namespace mw::platform
