#pragma once

#include "platform/process_runner.h"

namespace mw::posix {

// Runs a program as an argument vector with posix_spawn (no shell), output to /dev/null.
class SpawnProcessRunner : public platform::ProcessRunner {
 public:
  int run(const std::string& program, const std::vector<std::string>& arguments) override;
};

}  // namespace mw::posix
