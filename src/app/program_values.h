#pragma once

#include <cstdint>
#include <string>

namespace mw {

// The program-wide values, set once at start. Only BASE changes afterwards: the connection
// flow points it at the server in use.
struct ProgramValues {
  std::int64_t PORT = 8790;
  std::string BASE = "http://127.0.0.1:" + std::to_string(PORT);
  std::string AGENT_LABEL = "app.marlwick.studio";
  std::string HQ_APP = "/Applications/Marlwick Management Console.app";
  // Where the desktop launches applications by their desktop entry rather than by a path,
  // the HQ application is found under this name.
  std::string HQ_DESKTOP_ENTRY = "app.marlwick.hq.desktop";
};

}  // namespace mw
