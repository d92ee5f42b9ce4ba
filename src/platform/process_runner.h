#pragma once

#include <string>
#include <vector>

namespace mw::platform {

class ProcessRunner {
 public:
  virtual ~ProcessRunner() = default;
  // Runs `program` with `arguments` (argument zero is the program's path), output to the
  // null device, and waits for it. Returns the exit status, or a non-zero status when the
  // program could not be started.
  virtual int run(const std::string& program, const std::vector<std::string>& arguments) = 0;
};

}  // namespace mw::platform
