// Feeds arbitrary typed text to SuiteServer::clean. Whatever comes in, a host that comes out
// must be usable as one: never empty, and made only of a-z, 0-9, "." and "-", so it can
// never carry a scheme, a port or a path into the base address.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "server/suite_server.h"

namespace {

bool isHostCharacter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string typed(reinterpret_cast<const char*>(data), size);
  const auto host = mw::SuiteServer::clean(typed);
  if (!host) return 0;
  if (host->empty()) std::abort();
  for (char c : *host) {
    if (!isHostCharacter(c)) std::abort();
  }
  return 0;
}
