/*
 * Implements the four verbs over the list of job controls and turns each control's Result into a
 * launchd-style exit status and a single error line. bootstrap unloads the label from every
 * control but the first, then loads through the first. bootout asks all of them. kickstart and
 * print stop at the first control that knows the label.
 */
#include "launchctl/commands.h"

#include <stdlib.h>

#include <climits>
#include <utility>
#include <variant>

#include "launchctl/job.h"

namespace launchctl {

namespace {

std::string serviceName(const ServiceTarget& service) {
  return "gui/" + std::to_string(service.uid) + "/" + service.label;
}

// load expects an absolute path; when realpath fails, the path is passed on as given.
std::string absolutePath(const std::string& path) {
  char resolved[PATH_MAX];
  if (::realpath(path.c_str(), resolved) != nullptr) {
    return resolved;
  }
  return path;
}

}  // namespace

Commands::Commands(JobControls controls, ListOwner owner, std::ostream& out, std::ostream& err)
    : controls_(std::move(controls)), owner_(std::move(owner)), out_(out), err_(err) {}

void Commands::complain(const std::string& line) { err_ << line << std::endl; }

int Commands::notFound(const ServiceTarget& service) {
  complain("Could not find service \"" + service.label +
           "\" in domain for user gui: " + std::to_string(service.uid));
  return kExitNotLoaded;
}

int Commands::ioError(const char* failure, const std::string& error) {
  complain(std::string(failure) + ": 5: Input/output error: " + error);
  return kExitIoError;
}

int Commands::bootstrap(uid_t domain, const std::string& plistPath) {
  std::variant<Job, JobError> parsed = readJob(plistPath, owner_);
  if (const JobError* error = std::get_if<JobError>(&parsed)) {
    std::string line = "Bootstrap failed: " + std::to_string(error->code) + ": " +
                       describeCode(error->code) + ": " + plistPath;
    if (!error->reason.empty()) {
      line += ": " + error->reason;
    }
    complain(line);
    // Codes 1 to 125 become the exit status, so 2, 13, 22 and 122 pass through. A code of 0 or one
    // of 126 and up, which shells reserve, becomes 5.
    return error->code > 0 && error->code < 126 ? error->code : kExitIoError;
  }
  const Job& job = std::get<Job>(parsed);
  // Both would run the same program, which wants the same port and log.
  for (std::size_t i = 1; i < controls_.size(); ++i) {
    Result other = controls_[i]->unload(job.label);
    if (other.outcome == Outcome::Failed) {
      return ioError("Bootstrap failed",
                     "cannot stop the job under the " + controls_[i]->name() + ": " + other.error);
    }
  }
  Result result = controls_.front()->load(job, absolutePath(plistPath));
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

int Commands::bootout(const ServiceTarget& service) {
  Result result{Outcome::NotLoaded, ""};
  for (JobControl* control : controls_) {
    Result one = control->unload(service.label);
    // Every control is asked, even after one fails. A later outcome other than NotLoaded replaces
    // an earlier one, but once result is Failed it stays Failed: Done then Failed gives Failed,
    // and Failed then Done also gives Failed.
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

int Commands::kickstart(const ServiceTarget& service) {
  Result result{Outcome::NotLoaded, ""};
  // A Failed from an earlier control ends the search just as Done does.
  for (auto control = controls_.begin();
       control != controls_.end() && result.outcome == Outcome::NotLoaded; ++control) {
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

int Commands::print(const ServiceTarget& service) {
  JobStatus status;
  Result result{Outcome::NotLoaded, ""};
  // found ends as the control that gave the final result, whose name is printed; it is not used
  // when every control answered NotLoaded.
  JobControl* found = nullptr;
  for (auto control = controls_.begin();
       control != controls_.end() && result.outcome == Outcome::NotLoaded; ++control) {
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
  out_ << serviceName(service) << " = {\n";
  out_ << "\tbackend = " << found->name() << "\n";
  out_ << "\tpath = " << status.plistPath << "\n";
  out_ << "\tstate = " << (status.pid > 0 ? "running" : "not running") << "\n";
  if (status.pid > 0) {
    out_ << "\tpid = " << status.pid << "\n";
  }
  for (const auto& [name, value] : status.details) {
    out_ << "\t" << name << " = " << value << "\n";
  }
  out_ << "}" << std::endl;
  return kExitSuccess;
}

}  // namespace launchctl
