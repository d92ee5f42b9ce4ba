// Jobs run by the stand-in's own supervisor, one detached supervisor per loaded job.
//
// This is the process bookkeeping behind the verbs: the state folder and its locks
// (state.h), the supervisor's pid and the program's pid, start time and process group
// (process.h), and the supervisor itself (supervisor.h).
#pragma once

#include "launchctl/job_control.h"
#include "launchctl/user_folders.h"

namespace launchctl {

class SupervisedJobs : public JobControl {
 public:
  // The state goes into `folders.state`, the login hook into `folders.config`; jobs an earlier
  // version loaded are looked for in `folders.runtime`.
  explicit SupervisedJobs(UserFolders folders);

  std::string name() const override;
  Result load(const Job& job, const std::string& plistPath) override;
  Result unload(const std::string& label) override;
  Result restart(const std::string& label) override;
  Result status(const std::string& label, JobStatus& status) override;

 private:
  UserFolders folders_;
};

}  // namespace launchctl
