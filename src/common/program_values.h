#pragma once

#include <cstdint>
#include <string>

namespace mw {

// The Studio server the window is pointed at: the host as chosen ("127.0.0.1", a name, an
// address) and its base address ("http://" + host + ":" + port, no trailing "/").
struct ServerInUse {
  std::string host;
  std::string base;
  bool operator==(const ServerInUse&) const = default;
};

// The program-wide values, set once at start and never changed. The server in use is not
// one of them: the connection flow owns it and announces each change to the parts that
// follow it; until the first announcement they use the starting server below.
struct ProgramValues {
  std::int64_t PORT = 8790;
  // The base address from start until a server has been chosen: this machine.
  std::string BASE = "http://127.0.0.1:" + std::to_string(PORT);
  std::string AGENT_LABEL = "app.marlwick.studio";
  std::string HQ_APP = "/Applications/Marlwick Management Console.app";
  // Where the desktop launches applications by their desktop entry rather than by a path,
  // the HQ application is found under this name.
  std::string HQ_DESKTOP_ENTRY = "app.marlwick.hq.desktop";

  ServerInUse startingServer() const { return {"127.0.0.1", BASE}; }
};

}  // namespace mw
