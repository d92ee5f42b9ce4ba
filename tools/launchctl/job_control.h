// What the verbs need from whatever runs the jobs: load, unload, restart and look.
//
// The verbs (commands.h) own launchd's command-line contract: reading the property list, the
// exit statuses and the lines on standard error. A job control owns how jobs are run and
// found: the built-in supervisor (supervised_jobs.h) or the user's service manager. It
// reports outcomes as values and never writes to the terminal.
#pragma once

#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

#include "launchctl/job.h"

namespace launchctl {

enum class Outcome {
  Done,
  NotLoaded,      // no job with that label
  AlreadyLoaded,  // load: a job with that label is loaded already
  Failed,         // `Result::error` says why
};

struct Result {
  Outcome outcome = Outcome::Done;
  std::string error;
};

inline Result failed(std::string error) { return Result{Outcome::Failed, std::move(error)}; }

// What "print" shows of a loaded job.
struct JobStatus {
  std::string plistPath;  // the property list it was loaded from
  pid_t pid = 0;          // the program's, 0 while it is not running
  // Further "name = value" lines, in order, that only this kind of job control knows.
  std::vector<std::pair<std::string, std::string>> details;
};

class JobControl {
 public:
  virtual ~JobControl() = default;

  // How print names this way of running jobs.
  virtual std::string name() const = 0;

  // Loads `job`, read from the property list at `plistPath` (absolute), and with RunAtLoad
  // starts its program; returns once it has.
  virtual Result load(const Job& job, const std::string& plistPath) = 0;
  // Stops the job's program and unloads the job; returns once the program has ended.
  virtual Result unload(const std::string& label) = 0;
  // "kickstart -k": stops the program if it runs and starts it again at once.
  virtual Result restart(const std::string& label) = 0;
  // Fills `status` when the job is loaded.
  virtual Result status(const std::string& label, JobStatus& status) = 0;
};

}  // namespace launchctl
