// The verbs of the stand-in, each returning the process's exit status.
#pragma once

#include <sys/types.h>

#include <string>

#include "launchctl/target.h"

namespace launchctl {

// Exit statuses, following launchd's where it has one.
inline constexpr int kExitSuccess = 0;
inline constexpr int kExitIoError = 5;      // "Bootstrap failed: 5: Input/output error"
inline constexpr int kExitUsage = 64;       // EX_USAGE
inline constexpr int kExitNotLoaded = 113;  // "Could not find specified service"
// A property list that cannot be read or used exits with the errno value that says why, as
// launchd does: 2 (no such file), 13 (permission denied), 22 (not a valid job), and so on.

// Chooses how jobs are run: "systemd" (units of the user's systemd manager) or "supervisor"
// (the built-in supervisor). Unset, a reachable user manager is used, else the supervisor.
// A test and diagnostic knob: a test sets it so that it never reaches a real user manager.
inline constexpr const char* kBackendVariable = "MW_LAUNCHCTL_BACKEND";
inline constexpr const char* kBackendSystemd = "systemd";
inline constexpr const char* kBackendSupervisor = "supervisor";

int bootstrap(uid_t domain, const std::string& plistPath);
int bootout(const ServiceTarget& service);
int kickstart(const ServiceTarget& service);
int print(const ServiceTarget& service);

}  // namespace launchctl
