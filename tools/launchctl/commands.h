// The verbs of the stand-in, each returning the process's exit status.
#pragma once

#include <sys/types.h>

#include <ostream>
#include <string>
#include <vector>

#include "launchctl/job.h"
#include "launchctl/job_control.h"
#include "launchctl/target.h"

namespace launchctl {

// Exit statuses, following launchd's where it has one.
inline constexpr int kExitSuccess = 0;
inline constexpr int kExitIoError = 5;      // "Bootstrap failed: 5: Input/output error"
inline constexpr int kExitUsage = 64;       // EX_USAGE
inline constexpr int kExitNotLoaded = 113;  // "Could not find specified service"
// A property list that cannot be read or used exits with the errno value that says why, as
// launchd does: 2 (no such file), 13 (permission denied), 22 (not a valid job), and so on;
// one that others could have written with launchd's 122 (kBadOwnership).

// The ways of running jobs that the verbs use, never empty. The first loads jobs; every one is
// asked about a label, so that a job another one still runs (loaded before the first was
// there, or by a caller that chose another) is found and stopped too.
using JobControls = std::vector<JobControl*>;

class Commands {
 public:
  // `controls` must outlive the commands. bootstrap loads only property lists of `owner`'s.
  // What print shows goes to `out`; every complaint is one line on `err`.
  Commands(JobControls controls, ListOwner owner, std::ostream& out, std::ostream& err);

  int bootstrap(uid_t domain, const std::string& plistPath);
  int bootout(const ServiceTarget& service);
  int kickstart(const ServiceTarget& service);
  int print(const ServiceTarget& service);

 private:
  void complain(const std::string& line);
  int notFound(const ServiceTarget& service);
  int ioError(const char* failure, const std::string& error);

  JobControls controls_;
  ListOwner owner_;
  std::ostream& out_;
  std::ostream& err_;
};

}  // namespace launchctl
