// The launchd stand-in run as the real executable against real processes: running it, the
// property lists it is given, and a fixture with a private home and job folder.
//
// Every test gets its own runtime folder and home (so its own job state) and a job folder
// under one temporary root. Jobs are small shell programs that append their pid to a file and
// sleep, so a test can see each start. TearDown boots out what the test loaded and then kills
// anything still running from the temporary root, so a failing test leaves no process behind.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

namespace launchctl_rig {

inline constexpr int kNotLoaded = 113;
inline constexpr int kUsage = 64;

// The stand-in as the build tree holds it.
std::string toolPath();

void writeFile(const std::string& path, const std::string& text);

// ---- processes, seen through /proc -----------------------------------------------------------

struct ProcessStat {
  char state = '?';
  pid_t parent = 0;
  pid_t group = 0;
  pid_t session = 0;
};

std::optional<ProcessStat> processStat(pid_t pid);
std::vector<pid_t> liveMembersOfGroup(pid_t group);

// ---- running a program -----------------------------------------------------------------------

struct ToolRun {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs a program with exactly `env` in `folder` (the caller's own when empty) and reads its
// output to end-of-file. A supervisor that kept the caller's descriptors would hold the pipes
// open, so this also checks that the tool lets go of them.
ToolRun runProgram(const std::string& program, const std::vector<std::string>& args,
                   const std::vector<std::string>& env, const std::string& folder = {});

// "one line" when the run said exactly one line on standard error, else what it said.
std::string oneLine(const ToolRun& run);

// ---- property lists --------------------------------------------------------------------------

std::string xmlEscaped(const std::string& value);

// The launch agent's property list exactly as the application writes it: eleven lines, no
// final line feed, values XML-escaped.
std::string agentPlist(const std::string& label, const std::string& python,
                       const std::string& studioDir);

struct JobSpec {
  std::string label = "test.marlwick.job";
  std::vector<std::string> arguments;
  std::string workingDirectory;
  bool runAtLoad = true;
  bool keepAlive = true;
  std::string standardOutPath;
  std::string standardErrorPath;
};

std::string jobPlist(const JobSpec& job);

// A job program that appends its pid to `$1`, says something on both streams, and sleeps.
inline constexpr const char* kSleeper =
    R"sh(echo $$ >> "$1"; echo "running in $(pwd)"; echo complaint >&2; exec sleep 300)sh";

// Runs `lines` of the README (each must stand there as a line of its own) with /bin/sh, as a
// user would type them.
ToolRun runReadmeLines(const std::vector<std::string>& lines, const std::vector<std::string>& env);

// ---- the fixture -----------------------------------------------------------------------------

// Runs the tool with the built-in supervisor (never a real user manager), a restart throttle
// of half a second, and a home, state and runtime folder of its own.
class LaunchctlTest : public testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Sets, or with no value removes, a variable of the tool's environment.
  void setEnv(const std::string& name, const std::optional<std::string>& value);

  ToolRun launchctl(const std::vector<std::string>& args);

  static std::string domain();
  static std::string service(const std::string& label);
  std::string home() const { return root_ + "/home"; }
  std::string stateFolder() const { return home() + "/.local/state/marlwick-launchctl"; }
  std::string autostartEntry(const std::string& label) const;

  // A job running kSleeper in the job folder, logging there.
  JobSpec sleeperJob(const std::string& label = "test.marlwick.job") const;
  std::string pidFile(const std::string& label) const { return work_ + "/" + label + ".pids"; }
  // The property list `text`, written as `name` in the temporary root.
  std::string writePlist(const std::string& name, const std::string& text) const;
  // Where sleeperJob's list is written by bootstrap(const JobSpec&).
  std::string plistOf(const JobSpec& job) const { return root_ + "/" + job.label + ".plist"; }

  // "launchctl bootstrap", remembering the label for TearDown.
  ToolRun bootstrap(const std::string& plistPath, const std::string& label);
  ToolRun bootstrap(const JobSpec& job);

  // What a job runs: its program and the supervisor above it.
  struct Running {
    pid_t program = 0;
    pid_t supervisor = 0;
  };
  // Bootstraps `job` and waits for its program's first start; zeros, with the failure
  // recorded, when it does not load or start.
  Running load(const JobSpec& job);

  // The pids a job's program has written to `file`, one a start.
  std::vector<pid_t> starts(const std::string& file) const;
  // The pid of the job's `n`th start (counting from 1), once it has happened; 0 if it never did.
  pid_t waitForStart(const std::string& file, std::size_t n) const;

  // Kills the supervisor of the job whose program is `program` (and the program too, as a
  // reboot would) and waits until they are gone; returns the supervisor's pid, 0 on failure.
  pid_t killSupervisor(pid_t program, bool programToo = false) const;

  // The files the stand-in keeps for jobs in `folder`; its commands' own lock does not count.
  std::vector<std::string> jobFiles(const std::string& folder) const;

  std::string root_, runtime_, work_;
  std::vector<std::string> env_;
  std::set<std::string> labels_;
};

}  // namespace launchctl_rig
