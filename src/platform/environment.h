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
};

}  // namespace mw::platform
