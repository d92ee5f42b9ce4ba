#pragma once

#include "platform/environment.h"

namespace mw::posix {

// The real process: $HOME, the real user ID, the command line, the wall clock, and the
// kernel's table of who holds which TCP port.
class PosixEnvironment : public platform::Environment {
 public:
  PosixEnvironment(int argc, char** argv);
  std::filesystem::path homeDirectory() const override;
  std::uint32_t userId() const override;
  std::vector<std::string> arguments() const override { return arguments_; }
  double now() const override;
  bool loopbackPortHeldByOtherUser(const std::string& host, int port) const override;

 private:
  std::vector<std::string> arguments_;
};

}  // namespace mw::posix
