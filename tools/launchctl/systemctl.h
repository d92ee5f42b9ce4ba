// Talking to the user's service manager through its documented command-line interface.
#pragma once

#include <string>
#include <vector>

namespace launchctl {

struct SystemctlRun {
  int status = -1;  // the exit status; -1 when it could not run or was stopped
  std::string out;
  std::string err;  // what it said on standard error, or why it did not run
};

// Runs "systemctl --user ARGS", found on PATH, with the caller's environment and standard
// input on the null device, and collects what it prints. One that has not ended after a
// minute is killed.
SystemctlRun runSystemctl(const std::vector<std::string>& args);

// The first line of what a failed run said, for a one-line complaint.
std::string describeFailure(const std::vector<std::string>& args, const SystemctlRun& run);

// True when a systemd user manager serves this user: the system runs systemd, systemctl is
// on PATH, and the user's manager has its private socket in the runtime folder. When
// XDG_RUNTIME_DIR is not set, the manager's own folder, /run/user/UID, is used and put into
// the environment for systemctl.
bool userManagerReachable();

}  // namespace launchctl
