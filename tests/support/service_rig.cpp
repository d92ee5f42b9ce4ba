/*
 * The constructor points the XDG folders, the launchctl backend and the port at private places
 * through setEnv(), which saves each old value first, and fills in the bundle's strings. The
 * destructor kills what runs from the home, puts every saved variable back and removes the runtime
 * folder.
 */
#include "support/service_rig.h"

#include <stdlib.h>

#include <cstdlib>
#include <system_error>

#include "support/loopback_server.h"
#include "support/process_support.h"

namespace mw::test {

namespace fs = std::filesystem;

ServiceRig::ServiceRig() {
  std::string pattern = (fs::temp_directory_path() / "mw-runtime-XXXXXX").string();
  // When mkdtemp() fails, runtime_ stays empty and XDG_RUNTIME_DIR is set to an empty string.
  if (::mkdtemp(pattern.data())) runtime_ = pattern;
  setEnv("XDG_RUNTIME_DIR", runtime_.string());
  // The stand-in keeps its job records and login entries under the home, and must never
  // reach a real user manager.
  setEnv("XDG_STATE_HOME", (home() / ".local/state").string());
  setEnv("XDG_CONFIG_HOME", (home() / ".config").string());
  setEnv("MW_LAUNCHCTL_BACKEND", "supervisor");
  port_ = unusedPort();
  setEnv("MW_DEMO_PORT", std::to_string(port_));
  values.PORT = port_;
  values.BASE = "http://127.0.0.1:" + std::to_string(port_);
  net.fakes.bundle.toolsDir = kBuiltToolsDir;
  net.fakes.bundle.setString("MWPython", "/usr/bin/python3");
  useStudioFolder(home() / "Desktop/Marlwick/studio");
}

ServiceRig::~ServiceRig() {
  // Killed first, so nothing started from the home still runs when its runtime folder is removed.
  killProcessesOf(home().string());
  for (auto& [name, value] : savedEnvironment_) {
    if (value)
      ::setenv(name.c_str(), value->c_str(), 1);
    else
      ::unsetenv(name.c_str());
  }
  std::error_code ignored;
  fs::remove_all(runtime_, ignored);
}

platform::Platform ServiceRig::platformWith(platform::HttpLoader& loader) {
  fake::FakePlatform& f = net.fakes;
  return platform::Platform{f.app,           net.queue, f.views, f.defaults, f.bundle,
                            f.environment,   loader,    runner_, f.alerts,   f.workspace,
                            f.notifications, f.dock,    f.sounds};
}

void ServiceRig::setEnv(const std::string& name, const std::string& value) {
  const char* old = std::getenv(name.c_str());
  // Records the value before it is overwritten; a variable that was not set before is saved as
  // nullopt and unset on restore.
  savedEnvironment_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
  ::setenv(name.c_str(), value.c_str(), 1);
}

void ServiceRig::useStudioFolder(const fs::path& folder) {
  fs::create_directories(folder);
  // overwrite_existing lets the same folder be used again: the copy is refreshed instead of
  // throwing.
  fs::copy_file(MW_SOURCE_DIR "/demo/Marlwick/studio/server.py", folder / "server.py",
                fs::copy_options::overwrite_existing);
  net.fakes.bundle.setString("MWStudioDir", folder.string());
  studio_ = folder;
}

}  // namespace mw::test
