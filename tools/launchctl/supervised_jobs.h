// Jobs run by the stand-in's own supervisor, one detached supervisor per loaded job.
//
// This is the process bookkeeping behind the verbs: the state folder and its locks
// (state.h), the supervisor's pid and the program's pid, start time and process group
// (process.h), and the supervisor itself (supervisor.h).
#pragma once

#include "launchctl/job_control.h"

namespace launchctl {

class SupervisedJobs : public JobControl {
 public:
  std::string name() const override;
  Result load(const Job& job, const std::string& plistPath) override;
  Result unload(const std::string& label) override;
  Result restart(const std::string& label) override;
  Result status(const std::string& label, JobStatus& status) override;
};

}  // namespace launchctl
