#include "launchctl/commands.h"

#include <signal.h>
#include <stdlib.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <optional>
#include <thread>
#include <variant>

#include "launchctl/fd.h"
#include "launchctl/job.h"
#include "launchctl/process.h"
#include "launchctl/state.h"
#include "launchctl/supervisor.h"

namespace launchctl {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::chrono::milliseconds kPollInterval{20};
// A supervisor that is still alive this long after being told to stop is stuck; the slack
// beyond the grace period covers a busy machine.
constexpr auto kStopTimeout = kGracePeriod + std::chrono::seconds(5);
constexpr auto kKickstartTimeout = kGracePeriod + std::chrono::seconds(2);

std::string serviceName(const ServiceTarget& service) {
  return "gui/" + std::to_string(service.uid) + "/" + service.label;
}

void complain(const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); }

int notFound(const ServiceTarget& service) {
  complain("Could not find service \"" + service.label +
           "\" in domain for user gui: " + std::to_string(service.uid));
  return kExitNotLoaded;
}

// The state folder and the commands' lock, held until the command ends.
struct Session {
  std::string folder;
  Fd commandsLock;
};

std::optional<Session> openSession(const char* failure) {
  std::string error;
  std::optional<std::string> folder = openStateFolder(error);
  if (!folder) {
    complain(std::string(failure) + ": 5: Input/output error: " + error);
    return std::nullopt;
  }
  Fd lock = lockCommands(*folder, error);
  if (!lock) {
    complain(std::string(failure) + ": 5: Input/output error: " + error);
    return std::nullopt;
  }
  return Session{*folder, std::move(lock)};
}

// With the label lock ours, a record can only be a dead supervisor's. The program it ran may
// still be alive, holding the job's port and log; it is stopped so that the job can start
// cleanly.
void clearStaleRecord(const std::string& folder, const std::string& label) {
  if (std::optional<Record> record = readRecord(folder, label); record && record->programPid > 0) {
    stopOrphanedProgram(record->programPid, record->programTicks);
  }
  ::unlink(recordPath(folder, label).c_str());
}

void forgetJob(const std::string& folder, const std::string& label, int lockFd) {
  clearStaleRecord(folder, label);
  removeJobFiles(folder, label, lockFd);
}

enum class Delivery { Sent, SupervisorGone };

Delivery signalSupervisor(const Record& record, int lockFd, int signal) {
  // The pidfd is opened before the lock is checked: while the label lock is held the recorded
  // supervisor is alive, so its pid cannot have been reused and the pidfd names the supervisor.
  Fd pidfd(openPidfd(record.supervisorPid));
  if (!pidfd && errno != ENOSYS) {
    return Delivery::SupervisorGone;
  }
  if (tryTakeLock(lockFd)) {
    return Delivery::SupervisorGone;
  }
  return sendThroughPidfd(pidfd.get(), record.supervisorPid, signal) ? Delivery::Sent
                                                                     : Delivery::SupervisorGone;
}

bool waitForLock(int lockFd, Clock::duration timeout) {
  auto deadline = Clock::now() + timeout;
  while (!tryTakeLock(lockFd)) {
    if (Clock::now() >= deadline) {
      return false;
    }
    std::this_thread::sleep_for(kPollInterval);
  }
  return true;
}

std::string absolutePath(const std::string& path) {
  char resolved[PATH_MAX];
  if (::realpath(path.c_str(), resolved) != nullptr) {
    return resolved;
  }
  return path;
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
  ServiceTarget service{domain, job.label};

  std::optional<Session> session = openSession("Bootstrap failed");
  if (!session) {
    return kExitIoError;
  }
  std::string error;
  std::optional<LabelClaim> claim = claimLabel(session->folder, job.label, error);
  if (!claim) {
    complain("Bootstrap failed: 5: Input/output error: " + error);
    return kExitIoError;
  }
  if (!claim->ours) {
    complain("Bootstrap failed: 5: Input/output error: service " + serviceName(service) +
             " is already loaded");
    return kExitIoError;
  }
  clearStaleRecord(session->folder, job.label);

  if (!startSupervisor(job, absolutePath(plistPath), session->folder, claim->fd.get(), error)) {
    // A supervisor that recorded itself but never reported ready is stuck; it shares our lock,
    // so it is stopped by its recorded pid.
    if (std::optional<Record> record = readRecord(session->folder, job.label)) {
      ::kill(record->supervisorPid, SIGKILL);
    }
    forgetJob(session->folder, job.label, claim->fd.get());
    complain("Bootstrap failed: 5: Input/output error: " + error);
    return kExitIoError;
  }
  return kExitSuccess;
}

int bootout(const ServiceTarget& service) {
  std::optional<Session> session = openSession("Boot-out failed");
  if (!session) {
    return kExitIoError;
  }
  std::string error;
  std::optional<LabelClaim> claim = claimLabel(session->folder, service.label, error);
  if (!claim) {
    complain("Boot-out failed: 5: Input/output error: " + error);
    return kExitIoError;
  }
  if (claim->ours) {
    forgetJob(session->folder, service.label, claim->fd.get());
    complain("Boot-out failed: 113: Could not find specified service: " + serviceName(service));
    return kExitNotLoaded;
  }

  int lockFd = claim->fd.get();
  std::optional<Record> record = readRecord(session->folder, service.label);
  if (record) {
    signalSupervisor(*record, lockFd, SIGTERM);
  }
  if (!waitForLock(lockFd, kStopTimeout) && record) {
    if (signalSupervisor(*record, lockFd, SIGKILL) == Delivery::Sent) {
      waitForLock(lockFd, kStopTimeout);
    }
  }
  // Normally the supervisor has removed everything; after a forced stop this stops the program
  // it left and removes its files.
  if (tryTakeLock(lockFd)) {
    forgetJob(session->folder, service.label, lockFd);
  }
  return kExitSuccess;
}

int kickstart(const ServiceTarget& service) {
  std::optional<Session> session = openSession("Kickstart failed");
  if (!session) {
    return kExitIoError;
  }
  std::string error;
  std::optional<LabelClaim> claim = claimLabel(session->folder, service.label, error);
  if (!claim) {
    complain("Kickstart failed: 5: Input/output error: " + error);
    return kExitIoError;
  }
  int lockFd = claim->fd.get();
  std::optional<Record> before;
  if (!claim->ours) {
    before = readRecord(session->folder, service.label);
  }
  if (!before || signalSupervisor(*before, lockFd, SIGUSR1) != Delivery::Sent) {
    if (tryTakeLock(lockFd)) {
      forgetJob(session->folder, service.label, lockFd);
    }
    return notFound(service);
  }

  // Done once the supervisor has made its next start attempt, or has ended.
  auto deadline = Clock::now() + kKickstartTimeout;
  while (Clock::now() < deadline) {
    if (tryTakeLock(lockFd)) {
      forgetJob(session->folder, service.label, lockFd);
      break;
    }
    std::optional<Record> now = readRecord(session->folder, service.label);
    if (now && now->starts > before->starts) {
      break;
    }
    std::this_thread::sleep_for(kPollInterval);
  }
  return kExitSuccess;
}

int print(const ServiceTarget& service) {
  std::optional<Session> session = openSession("Print failed");
  if (!session) {
    return kExitIoError;
  }
  std::string error;
  std::optional<LabelClaim> claim = claimLabel(session->folder, service.label, error);
  if (!claim) {
    complain("Print failed: 5: Input/output error: " + error);
    return kExitIoError;
  }
  std::optional<Record> record;
  if (!claim->ours) {
    record = readRecord(session->folder, service.label);
  }
  if (!record) {
    if (claim->ours) {
      forgetJob(session->folder, service.label, claim->fd.get());
    }
    return notFound(service);
  }
  std::printf("%s = {\n", serviceName(service).c_str());
  std::printf("\tpath = %s\n", record->plistPath.c_str());
  std::printf("\tstate = %s\n", record->programPid > 0 ? "running" : "not running");
  if (record->programPid > 0) {
    std::printf("\tpid = %d\n", static_cast<int>(record->programPid));
  }
  std::printf("\tsupervisor = %d\n", static_cast<int>(record->supervisorPid));
  std::printf("\truns = %llu\n", record->starts);
  std::printf("}\n");
  return kExitSuccess;
}

}  // namespace launchctl
