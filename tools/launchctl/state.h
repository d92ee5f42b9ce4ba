// The stand-in's own bookkeeping: which jobs are loaded and who supervises them.
//
// Each loaded job has two files in the state folder, named after its label:
//   LABEL.lock  held (flock, exclusive) by the job's supervisor for its whole life, so a job is
//               loaded exactly when this lock is held. A supervisor killed outright releases it
//               with its last descriptor, which is what makes a stale record recognisable even
//               when its pid has been reused by another process.
//   LABEL.job   the record: "key=value" lines (see Record), replaced atomically by rename.
// The supervisor removes both before it exits. A further lock, ".lock", serialises the
// commands against each other, so a bootstrap is complete before another command looks at its
// job; supervisors never take it.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

#include "launchctl/fd.h"

namespace launchctl {

struct Record {
  std::string label;
  std::string plistPath;
  pid_t supervisorPid = 0;
  pid_t programPid = 0;                 // 0 while the program is not running
  unsigned long long programTicks = 0;  // the program's start time in /proc, to recognise it
  long long programStarted = 0;         // when it was started, in seconds since the epoch
  unsigned long long starts = 0;        // start attempts so far
};

// marlwick-launchctl in the user's state folder (`stateHome`, $XDG_STATE_HOME or
// ~/.local/state): not the runtime folder, which a logout deletes while supervisors live on,
// and which callers started outside the desktop session do not know. Created with mode 0700 if
// missing. On failure, `error` says why.
std::optional<std::string> openStateFolder(const std::string& stateHome, std::string& error);

// marlwick-launchctl in the runtime folder, where earlier versions kept the state, when it
// exists and is private; jobs loaded there are still stopped when their label is loaded or
// booted out, or the two would fight over the job's port.
std::optional<std::string> legacyStateFolder(const std::string& runtime);

// Blocks until this process holds the commands' lock.
Fd lockCommands(const std::string& folder, std::string& error);

std::string lockPath(const std::string& folder, const std::string& label);
std::string recordPath(const std::string& folder, const std::string& label);

// Opens LABEL.lock (creating it) and tries to take its lock without waiting.
struct LabelClaim {
  Fd fd;
  bool ours = false;  // true: no supervisor holds it, so the job is not loaded
};
std::optional<LabelClaim> claimLabel(const std::string& folder, const std::string& label,
                                     std::string& error);

// Tries once more to take an already opened label lock; true once it is ours.
bool tryTakeLock(int fd);

// Removes the job's files. Only the holder of the label lock, `lockFd`, may call this; the lock
// file is unlinked only while its name still refers to that lock.
void removeJobFiles(const std::string& folder, const std::string& label, int lockFd);

bool writeRecord(const std::string& folder, const Record& record);
std::optional<Record> readRecord(const std::string& folder, const std::string& label);

}  // namespace launchctl
