// Recognising and stopping processes that are not our children.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>

namespace launchctl {

// How long a program has to exit after SIGTERM before it gets SIGKILL.
inline constexpr std::chrono::seconds kGracePeriod{3};

// The start time of a process that is alive and not a zombie, in clock ticks after boot, as
// /proc/PID/stat gives it. Together with the pid it names one process for good.
std::optional<unsigned long long> processStartTicks(pid_t pid);

bool isSameProcess(pid_t pid, unsigned long long startTicks);

// Stops a program left running by a supervisor that was killed outright: SIGTERM to its process
// group, SIGKILL after the grace period. Nothing is signalled unless `pid` still names the
// process that started at `startTicks`.
void stopOrphanedProgram(pid_t pid, unsigned long long startTicks);

// Opens a pidfd for `pid`, so that a signal sent through it can only reach the process that
// held the pid at the time of opening. -1 when pidfds are unavailable or the pid is gone.
int openPidfd(pid_t pid);
bool sendThroughPidfd(int pidfd, pid_t pid, int signal);

}  // namespace launchctl
