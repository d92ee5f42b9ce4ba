#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "common/program_values.h"
#include "common/lifetime.h"
#include "platform/platform.h"

namespace mw {

// The local Studio service: where it lives, its launch agent, and whether it answers. It
// keeps no state of its own: the agent's state lives with the service manager and in the
// property list, and every location is read afresh from the bundle and the environment.
class StudioService {
 public:
  using BoolCompletion = std::function<void(bool)>;

  // The path every probe of a Studio service asks for.
  static constexpr const char* probePath = "/static/icon.png";

  StudioService(platform::Platform& platform, const ProgramValues& values)
      : platform_(platform), values_(values), base_(values.BASE) {}

  // Readiness probes ask the server in use; a wait under way asks the new one from its next
  // probe on.
  void serverChosen(const ServerInUse& server) { base_ = server.base; }

  // Locations.
  std::string studioDir() const;
  std::string python() const;
  std::string uid() const;
  std::string plistPath() const;

  // The launch agent.
  std::string agentPropertyList() const;
  int launchctl(const std::vector<std::string>& arguments);
  void installAgent();
  // Kick-starts the service, then waits for it; `whenUp` runs once it answers again.
  void restartService(std::function<void()> whenUp);
  // Asks first; on confirmation stops the service for good and quits.
  void quitAndStop();

  // Readiness, always of the server in use when the probe is sent.
  void ping(BoolCompletion completion);
  void waitForServer(std::int64_t tries, BoolCompletion completion);
  void ensureService(BoolCompletion completion);

 private:
  std::string serviceTarget() const;

  platform::Platform& platform_;
  const ProgramValues& values_;
  std::string base_;
  Lifetime lifetime_;
};

}  // namespace mw
