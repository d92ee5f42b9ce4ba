#pragma once

// The demo Studio service run for real, under the launchctl stand-in, from a test or a
// benchmark that drives the controller on real processes, the real loader and real time.

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/program_values.h"
#include "platform/platform.h"
#include "platform/posix/process_runner.h"
#include "support/real_time_queue.h"

namespace mw::test {

// The built tools beside the program, the launchctl stand-in among them.
inline const std::string kBuiltToolsDir = MW_BINARY_DIR "/libexec/marlwick-studio";

// A private place for the service, all inherited by it through the environment of whoever
// bootstraps it:
// - its own runtime folder in XDG_RUNTIME_DIR, and XDG_STATE_HOME and XDG_CONFIG_HOME in the
//   fake home, so the stand-in's job state and login entries are private; the stand-in's
//   built-in supervisor chosen (MW_LAUNCHCTL_BACKEND), never a user manager;
// - a free port, in MW_DEMO_PORT and in `values` (PORT, and BASE on 127.0.0.1);
// - a Studio folder in the fake home, ~/Desktop/Marlwick/studio, holding a copy of the demo
//   service; the bundle names it (MWStudioDir), this machine's Python (MWPython) and the
//   built tools (toolsDir).
// `net` is the fake platform with the real loader and queue; platformWith() puts the real
// process runner in place of the fake one.
//
// On destruction it kills anything still running from the home, then restores the
// environment and removes the runtime folder. The supervisor outlives whoever loaded the job
// by design: boot the job out before the rig goes, while its runtime folder is still set.
class ServiceRig {
 public:
  ServiceRig();
  ~ServiceRig();
  ServiceRig(const ServiceRig&) = delete;
  ServiceRig& operator=(const ServiceRig&) = delete;

  // The fakes and the real-time queue of `net`, with `loader` and real processes.
  platform::Platform platformWith(platform::HttpLoader& loader);

  // Sets an environment variable until the rig goes; then it is restored, or unset.
  void setEnv(const std::string& name, const std::string& value);

  // Makes `folder` the Studio folder: a copy of the demo service, so that its log and data
  // stay out of the source tree, with MWStudioDir naming it.
  void useStudioFolder(const std::filesystem::path& folder);

  std::filesystem::path home() const { return net.fakes.environment.home; }
  // Empty when no runtime folder could be made.
  const std::filesystem::path& runtime() const { return runtime_; }
  const std::filesystem::path& studio() const { return studio_; }
  // Not above 0 when no free port was found.
  int port() const { return port_; }

  NetPlatform net;
  ProgramValues values;

 private:
  posix::SpawnProcessRunner runner_;
  std::filesystem::path runtime_;
  std::filesystem::path studio_;
  int port_ = 0;
  std::vector<std::pair<std::string, std::optional<std::string>>> savedEnvironment_;
};

}  // namespace mw::test
