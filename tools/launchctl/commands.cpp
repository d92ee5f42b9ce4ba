#include "launchctl/commands.h"

#include <stdlib.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string_view>
#include <variant>
#include <vector>

#include "launchctl/job.h"
#include "launchctl/supervised_jobs.h"
#include "launchctl/systemctl.h"
#include "launchctl/user_units.h"

namespace launchctl {

namespace {

std::string serviceName(const ServiceTarget& service) {
  return "gui/" + std::to_string(service.uid) + "/" + service.label;
}

void complain(const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); }

int notFound(const ServiceTarget& service) {
  complain("Could not find service \"" + service.label +
           "\" in domain for user gui: " + std::to_string(service.uid));
  return kExitNotLoaded;
}

int ioError(const char* failure, const std::string& error) {
  complain(std::string(failure) + ": 5: Input/output error: " + error);
  return kExitIoError;
}

std::string absolutePath(const std::string& path) {
  char resolved[PATH_MAX];
  if (::realpath(path.c_str(), resolved) != nullptr) {
    return resolved;
  }
  return path;
}

// The ways of running jobs a command uses, the one that loads jobs first. With a user
// manager, jobs are its units; a job that the built-in supervisor still runs (loaded before
// the manager ran, or by a caller that chose the supervisor) is found and stopped too.
std::optional<std::vector<JobControl*>> jobControls() {
  static SupervisedJobs supervised;
  static UserUnits units;
  const char* chosen = std::getenv(kBackendVariable);
  std::string_view choice = chosen != nullptr ? chosen : "";
  if (choice == kBackendSupervisor) {
    return std::vector<JobControl*>{&supervised};
  }
  if (choice == kBackendSystemd) {
    return std::vector<JobControl*>{&units, &supervised};
  }
  if (!choice.empty()) {
    complain(std::string("launchctl: ") + kBackendVariable + " must be \"" + kBackendSystemd +
             "\" or \"" + kBackendSupervisor + "\"");
    return std::nullopt;
  }
  if (userManagerReachable()) {
    return std::vector<JobControl*>{&units, &supervised};
  }
  return std::vector<JobControl*>{&supervised};
}

}  // namespace

int bootstrap(uid_t domain, const std::string& plistPath) {
  std::variant<Job, JobError> parsed = readJob(plistPath);
  if (const JobError* error = std::get_if<JobError>(&parsed)) {
    std::string line = "Bootstrap failed: " + std::to_string(error->code) + ": " +
                       std::strerror(error->code) + ": " + plistPath;
    if (!error->reason.empty()) {
      line += ": " + error->reason;
    }
    complain(line);
    return error->code > 0 && error->code < 126 ? error->code : kExitIoError;
  }
  const Job& job = std::get<Job>(parsed);
  std::optional<std::vector<JobControl*>> controls = jobControls();
  if (!controls) {
    return kExitUsage;
  }
  // Both would run the same program, which wants the same port and log.
  for (std::size_t i = 1; i < controls->size(); ++i) {
    Result other = (*controls)[i]->unload(job.label);
    if (other.outcome == Outcome::Failed) {
      return ioError("Bootstrap failed", "cannot stop the job under the " + (*controls)[i]->name() +
                                             ": " + other.error);
    }
  }
  Result result = controls->front()->load(job, absolutePath(plistPath));
  switch (result.outcome) {
    case Outcome::Done:
      return kExitSuccess;
    case Outcome::AlreadyLoaded:
      return ioError("Bootstrap failed",
                     "service " + serviceName({domain, job.label}) + " is already loaded");
    case Outcome::NotLoaded:
    case Outcome::Failed:
      break;
  }
  return ioError("Bootstrap failed", result.error);
}

int bootout(const ServiceTarget& service) {
  std::optional<std::vector<JobControl*>> controls = jobControls();
  if (!controls) {
    return kExitUsage;
  }
  Result result{Outcome::NotLoaded, ""};
  for (JobControl* control : *controls) {
    Result one = control->unload(service.label);
    if (one.outcome != Outcome::NotLoaded && result.outcome != Outcome::Failed) {
      result = one;
    }
  }
  switch (result.outcome) {
    case Outcome::Done:
    case Outcome::AlreadyLoaded:
      return kExitSuccess;
    case Outcome::NotLoaded:
      complain("Boot-out failed: 113: Could not find specified service: " + serviceName(service));
      return kExitNotLoaded;
    case Outcome::Failed:
      break;
  }
  return ioError("Boot-out failed", result.error);
}

int kickstart(const ServiceTarget& service) {
  std::optional<std::vector<JobControl*>> controls = jobControls();
  if (!controls) {
    return kExitUsage;
  }
  Result result{Outcome::NotLoaded, ""};
  for (auto control = controls->begin();
       control != controls->end() && result.outcome == Outcome::NotLoaded; ++control) {
    result = (*control)->restart(service.label);
  }
  switch (result.outcome) {
    case Outcome::Done:
    case Outcome::AlreadyLoaded:
      return kExitSuccess;
    case Outcome::NotLoaded:
      return notFound(service);
    case Outcome::Failed:
      break;
  }
  return ioError("Kickstart failed", result.error);
}

int print(const ServiceTarget& service) {
  std::optional<std::vector<JobControl*>> controls = jobControls();
  if (!controls) {
    return kExitUsage;
  }
  JobStatus status;
  Result result{Outcome::NotLoaded, ""};
  JobControl* found = nullptr;
  for (auto control = controls->begin();
       control != controls->end() && result.outcome == Outcome::NotLoaded; ++control) {
    found = *control;
    result = found->status(service.label, status);
  }
  switch (result.outcome) {
    case Outcome::Done:
    case Outcome::AlreadyLoaded:
      break;
    case Outcome::NotLoaded:
      return notFound(service);
    case Outcome::Failed:
      return ioError("Print failed", result.error);
  }
  std::printf("%s = {\n", serviceName(service).c_str());
  std::printf("\tbackend = %s\n", found->name().c_str());
  std::printf("\tpath = %s\n", status.plistPath.c_str());
  std::printf("\tstate = %s\n", status.pid > 0 ? "running" : "not running");
  if (status.pid > 0) {
    std::printf("\tpid = %d\n", static_cast<int>(status.pid));
  }
  for (const auto& [name, value] : status.details) {
    std::printf("\t%s = %s\n", name.c_str(), value.c_str());
  }
  std::printf("}\n");
  return kExitSuccess;
}

}  // namespace launchctl
