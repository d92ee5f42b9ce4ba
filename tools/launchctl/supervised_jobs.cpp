#include "launchctl/supervised_jobs.h"

#include <signal.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <thread>
#include <variant>

#include "launchctl/autostart.h"
#include "launchctl/fd.h"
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

// The state folder and the commands' lock, held until the command ends, and the job's label
// lock: taken (`ours`) exactly when no supervisor holds it.
struct Session {
  std::string folder;
  Fd commandsLock;
  LabelClaim claim;
};

std::optional<Session> openSessionIn(const std::string& folder, const std::string& label,
                                     std::string& error) {
  Fd lock = lockCommands(folder, error);
  if (!lock) {
    return std::nullopt;
  }
  std::optional<LabelClaim> claim = claimLabel(folder, label, error);
  if (!claim) {
    return std::nullopt;
  }
  return Session{folder, std::move(lock), std::move(*claim)};
}

std::optional<Session> openSession(const UserFolders& folders, const std::string& label,
                                   std::string& error) {
  std::optional<std::string> folder = openStateFolder(folders.state, error);
  if (!folder) {
    return std::nullopt;
  }
  return openSessionIn(*folder, label, error);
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

// Starts `job` under a new supervisor; the label lock is ours and no record is left.
Result startJob(const UserFolders& folders, const Session& session, const Job& job,
                const std::string& plistPath) {
  std::string error;
  if (!writeAutostart(folders.config, job.label, plistPath, error)) {
    return failed(error);
  }
  int lockFd = session.claim.fd.get();
  if (!startSupervisor(job, plistPath, session.folder, lockFd, error)) {
    // A supervisor that recorded itself but never reported ready is stuck; it shares our lock,
    // so it is stopped by its recorded pid.
    if (std::optional<Record> record = readRecord(session.folder, job.label)) {
      ::kill(record->supervisorPid, SIGKILL);
    }
    forgetJob(session.folder, job.label, lockFd);
    removeAutostart(folders.config, job.label);
    return failed(error);
  }
  return Result{};
}

// Stops the job and removes its files; NotLoaded when there was none.
Result stopJob(Session& session, const std::string& label) {
  int lockFd = session.claim.fd.get();
  if (session.claim.ours) {
    // A record without its supervisor is still a loaded job, perhaps with its program running.
    bool loaded = readRecord(session.folder, label).has_value();
    forgetJob(session.folder, label, lockFd);
    return Result{loaded ? Outcome::Done : Outcome::NotLoaded, ""};
  }

  std::optional<Record> record = readRecord(session.folder, label);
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
    forgetJob(session.folder, label, lockFd);
  }
  return Result{};
}

// Stops a job an earlier version loaded under the runtime folder; true if there was one.
bool stopLegacyJob(const UserFolders& folders, const std::string& folder,
                   const std::string& label) {
  std::optional<std::string> legacy = legacyStateFolder(folders.runtime);
  if (!legacy || *legacy == folder) {
    return false;
  }
  std::string ignored;
  std::optional<Session> session = openSessionIn(*legacy, label, ignored);
  return session && stopJob(*session, label).outcome == Outcome::Done;
}

}  // namespace

SupervisedJobs::SupervisedJobs(UserFolders folders) : folders_(std::move(folders)) {}

std::string SupervisedJobs::name() const { return "built-in supervisor"; }

Result SupervisedJobs::load(const Job& job, const std::string& plistPath) {
  std::string error;
  std::optional<Session> session = openSession(folders_, job.label, error);
  if (!session) {
    return failed(error);
  }
  if (!session->claim.ours) {
    return Result{Outcome::AlreadyLoaded, ""};
  }
  clearStaleRecord(session->folder, job.label);
  stopLegacyJob(folders_, session->folder, job.label);
  return startJob(folders_, *session, job, plistPath);
}

Result SupervisedJobs::unload(const std::string& label) {
  std::string error;
  std::optional<Session> session = openSession(folders_, label, error);
  if (!session) {
    return failed(error);
  }
  removeAutostart(folders_.config, label);
  Result result = stopJob(*session, label);
  if (stopLegacyJob(folders_, session->folder, label) && result.outcome == Outcome::NotLoaded) {
    result = Result{};
  }
  return result;
}

Result SupervisedJobs::restart(const std::string& label) {
  std::string error;
  std::optional<Session> session = openSession(folders_, label, error);
  if (!session) {
    return failed(error);
  }
  int lockFd = session->claim.fd.get();
  std::optional<Record> before = readRecord(session->folder, label);
  if (!before) {
    if (tryTakeLock(lockFd)) {
      forgetJob(session->folder, label, lockFd);
    }
    return Result{Outcome::NotLoaded, ""};
  }
  if (session->claim.ours || signalSupervisor(*before, lockFd, SIGUSR1) != Delivery::Sent) {
    // The supervisor died, perhaps leaving its program running. The job is still loaded: it
    // starts again from its property list under a new supervisor, in place of the program.
    if (!tryTakeLock(lockFd)) {
      return failed("the job's supervisor does not answer");
    }
    std::variant<Job, JobError> parsed =
        readJob(before->plistPath, ListOwner{::geteuid(), folders_.home});
    forgetJob(session->folder, label, lockFd);
    if (const JobError* problem = std::get_if<JobError>(&parsed)) {
      removeAutostart(folders_.config, label);
      return failed("cannot load the job again from " + before->plistPath + ": " +
                    (problem->reason.empty() ? describeCode(problem->code) : problem->reason));
    }
    Job job = std::get<Job>(parsed);
    if (job.label != label) {
      removeAutostart(folders_.config, label);
      return failed(before->plistPath + " no longer describes " + label);
    }
    job.runAtLoad = true;  // what a kickstart asks for
    std::optional<LabelClaim> claim = claimLabel(session->folder, label, error);
    if (!claim || !claim->ours) {
      return failed(claim ? "the job was loaded meanwhile" : error);
    }
    session->claim = std::move(*claim);
    return startJob(folders_, *session, job, before->plistPath);
  }

  // Done once the supervisor has made its next start attempt, or has ended.
  auto deadline = Clock::now() + kKickstartTimeout;
  while (Clock::now() < deadline) {
    if (tryTakeLock(lockFd)) {
      forgetJob(session->folder, label, lockFd);
      break;
    }
    std::optional<Record> now = readRecord(session->folder, label);
    if (now && now->starts > before->starts) {
      break;
    }
    std::this_thread::sleep_for(kPollInterval);
  }
  return Result{};
}

Result SupervisedJobs::status(const std::string& label, JobStatus& status) {
  std::string error;
  std::optional<Session> session = openSession(folders_, label, error);
  if (!session) {
    return failed(error);
  }
  std::optional<Record> record = readRecord(session->folder, label);
  if (!record) {
    if (session->claim.ours) {
      removeJobFiles(session->folder, label, session->claim.fd.get());
    }
    return Result{Outcome::NotLoaded, ""};
  }
  // Only looks: a job whose supervisor died is shown as it is, with its program if that still
  // runs, and is left for kickstart or bootout to deal with.
  bool supervised = !session->claim.ours;
  status.plistPath = record->plistPath;
  status.pid = supervised || isSameProcess(record->programPid, record->programTicks)
                   ? record->programPid
                   : 0;
  status.details = {{"supervisor", supervised ? std::to_string(record->supervisorPid) : "gone"},
                    {"runs", std::to_string(record->starts)}};
  return Result{};
}

}  // namespace launchctl
