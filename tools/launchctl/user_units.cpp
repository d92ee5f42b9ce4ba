/*
 * Keeps launchd jobs as systemd user units: each job becomes a .service file in the config
 * folder's systemd/user, and every action goes through systemctl --user. A unit counts as loaded
 * only when its file starts with the header that unitText writes. Each operation first calls
 * findUnit, which reads the property-list path back from that header. load writes the file,
 * reloads the manager, then enables and starts the unit when RunAtLoad asks, and deletes the file
 * again if reload or enable fails. unload stops, disables and deletes; restart and status query
 * systemctl.
 */
#include "launchctl/user_units.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <sstream>

#include "launchctl/files.h"
#include "launchctl/process.h"
#include "launchctl/supervisor.h"
#include "launchctl/systemctl.h"
#include "launchctl/systemd_unit.h"

extern char** environ;

namespace launchctl {

namespace {

using std::chrono::duration_cast;
using std::chrono::milliseconds;

// Runs systemctl; on failure, `result` says what it said.
bool systemctl(const std::vector<std::string>& args, Result& result, std::string* out = nullptr) {
  // Any status but 0 fails, including -1 for a run that could not start or was killed; `out` is
  // written only on success.
  SystemctlRun run = runSystemctl(args);
  if (run.status != 0) {
    result = failed(describeFailure(args, run));
    return false;
  }
  if (out != nullptr) {
    *out = run.out;
  }
  return true;
}

// A name without a slash is looked up in the caller's PATH, as the built-in supervisor does;
// a relative path is taken from the working folder. A user manager would search its own PATH.
std::string programPath(const Job& job) {
  const std::string& program = job.programArguments.front();
  if (program.front() == '/') {
    return program;
  }
  if (program.find('/') != std::string::npos) {
    // "bin/tool" with working folder "/srv" gives "/srv/bin/tool"; with none it gives "/bin/tool",
    // matching the "/" that unitText uses as the default working folder.
    std::string folder = job.workingDirectory.empty() ? "" : job.workingDirectory;
    return folder + "/" + program;
  }
  const char* path = std::getenv("PATH");
  std::istringstream folders(path != nullptr ? path : "");
  // Only absolute PATH entries are searched, and only an executable regular file matches; when
  // none does, the bare name is returned unchanged.
  for (std::string folder; std::getline(folders, folder, ':');) {
    std::string candidate = folder + "/" + program;
    struct stat info {};
    if (!folder.empty() && folder.front() == '/' && ::stat(candidate.c_str(), &info) == 0 &&
        S_ISREG(info.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
  }
  return program;
}

// What the program needs of the caller's environment: where home is, where programs are, and
// the language and formats the user chose.
std::vector<std::pair<std::string, std::string>> serviceEnvironment() {
  std::map<std::string, std::string> locale;
  std::vector<std::pair<std::string, std::string>> chosen;
  // These five are copied only when set, in this order. After them come the LC_ variables, sorted
  // by name through the map.
  for (const char* name : {"HOME", "PATH", "LANG", "LANGUAGE", "TZ"}) {
    if (const char* value = std::getenv(name)) {
      chosen.emplace_back(name, value);
    }
  }
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string text(*entry);
    std::size_t equals = text.find('=');
    // An LC_ entry without "=" is skipped, and emplace keeps only the first of duplicate names.
    if (text.starts_with("LC_") && equals != std::string::npos) {
      locale.emplace(text.substr(0, equals), text.substr(equals + 1));
    }
  }
  chosen.insert(chosen.end(), locale.begin(), locale.end());
  return chosen;
}

}  // namespace

// The unit of a loaded job: its file exists and was written by load().
struct UserUnits::Unit {
  std::string name;
  std::string path;
  std::string plistPath;
};

// An empty config folder leaves unitFolder_ empty, which unitFolder() reports as an error on every
// call.
UserUnits::UserUnits(const UserFolders& folders)
    : unitFolder_(folders.config.empty() ? "" : folders.config + "/systemd/user") {}

std::optional<std::string> UserUnits::unitFolder(std::string& error) const {
  if (unitFolder_.empty()) {
    error = "no home folder to keep the unit in";
    return std::nullopt;
  }
  return unitFolder_;
}

std::optional<UserUnits::Unit> UserUnits::findUnit(const std::string& label, Result& result) const {
  std::string error;
  std::optional<std::string> folder = unitFolder(error);
  std::string name = unitName(label);
  if (!folder || name.empty()) {
    // A label too long for a unit name cannot have a unit, so it reads as not loaded rather than
    // as a failure.
    result = folder ? Result{Outcome::NotLoaded, ""} : failed(error);
    return std::nullopt;
  }
  Unit unit{name, *folder + "/" + name, ""};
  std::optional<std::string> text = readText(unit.path);
  // A missing or unreadable file, or one without the header, gives an empty path and reads as not
  // loaded.
  unit.plistPath = text ? plistPathOfUnit(*text) : "";
  if (unit.plistPath.empty()) {
    result = Result{Outcome::NotLoaded, ""};
    return std::nullopt;
  }
  return unit;
}

std::string UserUnits::name() const { return "systemd user unit"; }

Result UserUnits::load(const Job& given, const std::string& plistPath) {
  Result result;
  if (findUnit(given.label, result)) {
    return Result{Outcome::AlreadyLoaded, ""};
  }
  // findUnit leaves NotLoaded for a unit that is not there, but Failed when there is no unit
  // folder, which must be reported.
  if (result.outcome == Outcome::Failed) {
    return result;
  }
  std::string error;
  std::optional<std::string> folder = unitFolder(error);
  std::string name = unitName(given.label);
  if (!folder || !makeFolders(*folder, 0755, error)) {
    return failed(error);
  }
  if (name.empty()) {
    return failed("the label is too long for a unit name");
  }
  std::string path = *folder + "/" + name;
  // A file findUnit did not recognise belongs to something else and is never overwritten.
  if (::access(path.c_str(), F_OK) == 0) {
    return failed(path + " exists and was not written by launchctl");
  }

  Job job = given;
  // The job is copied so that only the unit gets the resolved program path.
  job.programArguments.front() = programPath(job);
  UnitSettings settings;
  settings.plistPath = plistPath;
  settings.environment = serviceEnvironment();
  // Both durations are truncated to whole milliseconds, and unitText writes them as RestartSec=
  // and TimeoutStopSec=.
  settings.throttle = duration_cast<milliseconds>(restartThrottle());
  settings.stopTimeout = duration_cast<milliseconds>(kGracePeriod);
  std::optional<std::string> text = unitText(job, settings, error);
  if (!text) {
    return failed(error);
  }
  if (!writeAtomically(path, *text, 0644, error)) {
    return failed(error);
  }
  // If reload or enable fails, the file is deleted and the manager reloaded again. The first
  // failure is returned, and the second reload's outcome is dropped.
  if (!systemctl({"daemon-reload"}, result) ||
      (job.runAtLoad && !systemctl({"enable", "--quiet", name}, result))) {
    // Not loaded after all: nothing is left to start at the next login.
    ::unlink(path.c_str());
    Result ignored;
    systemctl({"daemon-reload"}, ignored);
    return result;
  }
  // A program that cannot start leaves the job loaded; the manager keeps trying, as launchd
  // would.
  if (job.runAtLoad && !systemctl({"start", name}, result)) {
    return result;
  }
  return Result{};
}

Result UserUnits::unload(const std::string& label) {
  Result result;
  std::optional<Unit> unit = findUnit(label, result);
  if (!unit) {
    return result;
  }
  Result stopped;
  // A failed stop is kept and returned at the end, but removal goes on regardless.
  systemctl({"stop", unit->name}, stopped);
  Result ignored;
  systemctl({"disable", "--quiet", unit->name}, ignored);
  // Also when the manager could not be told: nothing may start the job at the next login.
  std::string wants =
      unit->path.substr(0, unit->path.rfind('/')) + "/default.target.wants/" + unit->name;
  ::unlink(wants.c_str());
  // A file already gone counts as removed; any other unlink error returns before the final reload.
  if (::unlink(unit->path.c_str()) != 0 && errno != ENOENT) {
    return failed(describe(unit->path, errno));
  }
  systemctl({"daemon-reload"}, ignored);
  // reset-failed clears the manager's failed state for the name, so a later load starts clean.
  systemctl({"reset-failed", unit->name}, ignored);
  return stopped;
}

Result UserUnits::restart(const std::string& label) {
  Result result;
  std::optional<Unit> unit = findUnit(label, result);
  if (!unit) {
    return result;
  }
  // systemctl restart also starts a unit that is not running.
  systemctl({"restart", unit->name}, result);
  return result;
}

Result UserUnits::status(const std::string& label, JobStatus& status) {
  Result result;
  std::optional<Unit> unit = findUnit(label, result);
  if (!unit) {
    return result;
  }
  std::string shown;
  if (!systemctl({"show", "--property=ActiveState,SubState,MainPID,NRestarts", unit->name}, result,
                 &shown)) {
    return result;
  }
  std::map<std::string, std::string> properties;
  std::istringstream lines(shown);
  for (std::string line; std::getline(lines, line);) {
    std::size_t equals = line.find('=');
    if (equals != std::string::npos) {
      properties[line.substr(0, equals)] = line.substr(equals + 1);
    }
  }
  status.plistPath = unit->plistPath;
  // A missing MainPID parses as 0, as does the 0 systemd shows when nothing runs.
  status.pid = static_cast<pid_t>(std::strtol(properties["MainPID"].c_str(), nullptr, 10));
  // An empty ActiveState means systemctl printed nothing usable, so both states read as unknown; a
  // missing NRestarts reads as 0.
  if (properties["ActiveState"].empty()) {
    properties["ActiveState"] = "unknown";
    properties["SubState"] = "unknown";
  }
  status.details = {
      {"unit", unit->path},
      {"active state", properties["ActiveState"] + " (" + properties["SubState"] + ")"},
      {"restarts", properties["NRestarts"].empty() ? "0" : properties["NRestarts"]}};
  return Result{};
}

}  // namespace launchctl
