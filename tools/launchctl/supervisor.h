// The per-job supervisor: a detached process that runs the job's program, restarts it, and
// answers to bootout and kickstart.
//
// Commands reach it by signal:
//   SIGTERM (or SIGINT)  stop the program (SIGTERM to its group, SIGKILL after the grace
//                        period), remove the job's record and exit;
//   SIGUSR1              kickstart: stop the program the same way and start it again at once,
//                        or start it at once if it is not running.
// Signals are read from a signalfd in the supervisor's single loop, so none is lost or handled
// halfway through other work.
#pragma once

#include <chrono>
#include <string>

#include "launchctl/job.h"

namespace launchctl {

// Environment variable that overrides launchd's ten-second throttle between starts, in
// seconds (a decimal such as "0.5"). A test and diagnostic knob; the product never sets it.
inline constexpr const char* kThrottleVariable = "MW_LAUNCHCTL_THROTTLE";

// The least time between two starts of a KeepAlive job: launchd's ten seconds, or what
// kThrottleVariable says.
std::chrono::steady_clock::duration restartThrottle();

// Starts the job's supervisor, detached from the caller (its own session, standard streams on
// the null device, no inherited descriptors), and returns once the supervisor has recorded
// itself and, with RunAtLoad, started the program. `lockFd` holds the job's label lock; the
// supervisor keeps it for its whole life. On failure, `error` says why.
bool startSupervisor(const Job& job, const std::string& plistPath, const std::string& folder,
                     int lockFd, std::string& error);

}  // namespace launchctl
