// The launchd stand-in, run as the real executable against real processes.
//
// Every test gets its own runtime folder (so its own job state) and a job folder under one
// temporary root. Jobs are small shell programs that append their pid to a file and sleep, so
// a test can see each start. TearDown boots out what the test loaded and then kills anything
// still running from the temporary root, so a failing test leaves no process behind.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/process_support.h"

// Runs the launchctl tool as a child process and checks what it leaves behind: processes seen
// through /proc, files in its state and autostart folders and, for the systemd backend, the
// systemctl calls it makes. runProgram spawns a program with piped output and reads until both
// pipes close, so a supervisor that keeps the tool's descriptors shows up as a timeout. Property
// lists are built as text by agentPlist and jobPlist, written under the fixture's root and loaded
// through bootstrap, which also records the label so TearDown can boot it out. Each start of a job
// is seen as a new line in its pid file, counted by starts and waitForStart.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using mw::test::isAlive;
using mw::test::killProcessesOf;
using mw::test::readFile;
using mw::test::waitUntil;

// MW_BINARY_DIR is a macro from the build, so the path names the freshly built tool rather than
// anything on PATH.
const std::string kTool = MW_BINARY_DIR "/libexec/marlwick-studio/launchctl";
// Exit status the tests expect from bootout, kickstart and print when the label is not loaded, on
// both backends.
constexpr int kNotLoaded = 113;
// Exit status the tests expect for a malformed command line or an unknown MW_LAUNCHCTL_BACKEND,
// always with "Usage:" or the variable's name on stderr.
constexpr int kUsage = 64;

void writeFile(const std::string& path, const std::string& text) {
  // Binary mode keeps the text byte for byte, so a property list with no final line feed stays
  // that way; the temporary stream is flushed and closed at the end of the statement.
  std::ofstream(path, std::ios::binary) << text;
}

// ---- processes, seen through /proc ----------------------------------------------------------

struct ProcessStat {
  // The first field after the command name in /proc/<pid>/stat; '?' remains only if parsing stops
  // before it.
  char state = '?';
  // The next three fields of /proc/<pid>/stat, in order: parent pid, process group and session.
  pid_t parent = 0;
  pid_t group = 0;
  pid_t session = 0;
};

// Returns nothing when the process is gone, since readFile then yields an empty string and no ')'
// is found.
std::optional<ProcessStat> processStat(pid_t pid) {
  std::string text = readFile("/proc/" + std::to_string(pid) + "/stat").value_or("");
  // The command name sits in parentheses and may itself contain spaces or ')', so the fields are
  // read after the last ')' rather than split from the start.
  std::size_t close = text.rfind(')');
  if (close == std::string::npos) {
    return std::nullopt;
  }
  ProcessStat stat;
  std::istringstream fields(text.substr(close + 1));
  // Stream extraction skips the blank after ')'; a short or garbled line leaves the later fields
  // at their defaults of 0.
  fields >> stat.state >> stat.parent >> stat.group >> stat.session;
  return stat;
}

// Every all-digit entry of /proc is a process; entries such as "self" or "sys" are skipped.
std::vector<pid_t> allPids() {
  std::vector<pid_t> pids;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (std::all_of(name.begin(), name.end(), ::isdigit)) {
      pids.push_back(static_cast<pid_t>(std::stol(name)));
    }
  }
  return pids;
}

// Scans every process on the machine, so a group whose leader has exited is still found through
// its remaining members.
std::vector<pid_t> liveMembersOfGroup(pid_t group) {
  std::vector<pid_t> members;
  for (pid_t pid : allPids()) {
    std::optional<ProcessStat> stat = processStat(pid);
    // A process that vanishes between the listing and the read gives no stat and is skipped.
    if (stat && stat->group == group && isAlive(pid)) {
      members.push_back(pid);
    }
  }
  return members;
}

// ---- running the tool -----------------------------------------------------------------------

struct ToolRun {
  // Exit code, or 128 plus the signal number when the program was killed; stays -1 if the program
  // never ran.
  int status = -1;
  std::string out;
  std::string err;
};

// Runs a program and reads its output to end-of-file. A supervisor that kept the caller's
// descriptors would hold the pipes open, so this also checks that the tool lets go of them.
ToolRun runProgram(const std::string& program, const std::vector<std::string>& args,
                   const std::vector<std::string>& env) {
  ToolRun run;
  int out[2], err[2];
  // O_CLOEXEC keeps the read ends out of the child; the dup2 actions below still give it plain
  // copies of the write ends as stdout and stderr.
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
    return run;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Standard input is /dev/null, so a tool that read from it would see end-of-file at once instead
  // of waiting on the test.
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
  std::vector<std::string> argStrings{program};
  argStrings.insert(argStrings.end(), args.begin(), args.end());
  std::vector<char*> argv, envp;
  for (const std::string& arg : argStrings) {
    // posix_spawn takes non-const char pointers but does not write through them; the strings stay
    // alive in argStrings and env until the call returns.
    argv.push_back(const_cast<char*>(arg.c_str()));
  }
  argv.push_back(nullptr);
  for (const std::string& entry : env) {
    envp.push_back(const_cast<char*>(entry.c_str()));
  }
  envp.push_back(nullptr);
  pid_t pid = 0;
  // The environment is exactly `env`, not this process's own, so each test controls every variable
  // the tool sees.
  int spawned = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  ::close(err[1]);
  // The parent's write ends were closed just above, so end-of-file on the read ends now depends
  // only on the child and whatever it hands them to.
  if (spawned != 0) {
    ADD_FAILURE() << "cannot run " << program << ": " << std::strerror(spawned);
    ::close(out[0]);
    ::close(err[0]);
    return run;
  }

  // A descriptor of -1 in a pollfd is ignored by poll, which is how a stream that has ended drops
  // out of later rounds.
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* sinks[2] = {&run.out, &run.err};
  int open = 2;
  auto deadline = Clock::now() + 30s;
  // The 100 ms poll timeout lets the loop notice the 30 s deadline even when neither stream
  // produces anything.
  while (open > 0 && Clock::now() < deadline) {
    // A timeout or an interrupted poll simply tries again until the deadline.
    if (::poll(fds, 2, 100) <= 0) {
      continue;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd >= 0 && fds[i].revents != 0) {
        char buffer[4096];
        ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
        // End-of-file, or any read error other than EINTR, closes that stream and lowers the count
        // of open ones; EINTR just retries on the next round.
        if (n > 0) {
          sinks[i]->append(buffer, static_cast<std::size_t>(n));
        } else if (n == 0 || errno != EINTR) {
          ::close(fds[i].fd);
          fds[i].fd = -1;
          --open;
        }
      }
    }
  }
  // Output still open at the deadline means some process holds the write ends; the child is killed
  // so waitpid below cannot hang, and the remaining read ends are closed.
  if (open > 0) {
    ADD_FAILURE() << program << "'s output stayed open (a leaked descriptor?)";
    ::kill(pid, SIGKILL);
    for (pollfd& entry : fds) {
      if (entry.fd >= 0) {
        ::close(entry.fd);
      }
    }
  }
  // waitpid reaps the child in every path that reaches here, including after the SIGKILL above.
  int status = 0;
  ::waitpid(pid, &status, 0);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return run;
}

ToolRun runTool(const std::vector<std::string>& args, const std::vector<std::string>& env) {
  return runProgram(kTool, args, env);
}

// Returns "one line" only when stderr is exactly one line ending in a newline and is not empty:
// "error\n" passes, "\n" fails on size and "a\nb" fails on the last character; anything else comes
// back with the text so a failed EXPECT_EQ shows it.
std::string oneLine(const ToolRun& run) {
  return std::count(run.err.begin(), run.err.end(), '\n') == 1 && run.err.size() > 1 &&
                 run.err.back() == '\n'
             ? "one line"
             : "stderr: [" + run.err + "]";
}

// ---- property lists -------------------------------------------------------------------------

std::string xmlEscaped(const std::string& value) {
  std::string out;
  for (char c : value) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// The launch agent's property list exactly as the application writes it: eleven lines, no
// final line feed, values XML-escaped.
std::string agentPlist(const std::string& label, const std::string& python,
                       const std::string& studioDir) {
  // The escaped folder is used four times: the working directory, the server.py argument and the
  // two log paths.
  const std::string dir = xmlEscaped(studioDir);
  const std::vector<std::string> lines = {
      R"(<?xml version="1.0" encoding="UTF-8"?>)",
      R"(<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">)",
      R"(<plist version="1.0"><dict>)",
      "  <key>Label</key><string>" + xmlEscaped(label) + "</string>",
      "  <key>ProgramArguments</key><array><string>" + xmlEscaped(python) + "</string><string>" +
          dir + "/server.py</string></array>",
      "  <key>WorkingDirectory</key><string>" + dir + "</string>",
      "  <key>RunAtLoad</key><true/>",
      "  <key>KeepAlive</key><true/>",
      "  <key>StandardOutPath</key><string>" + dir + "/data/studio.log</string>",
      "  <key>StandardErrorPath</key><string>" + dir + "/data/studio.log</string>",
      "</dict></plist>",
  };
  std::string text;
  for (const std::string& line : lines) {
    // Joins the lines with a line feed between them and none after the last, so eleven lines hold
    // ten line feeds.
    text += (text.empty() ? "" : "\n") + line;
  }
  return text;
}

// One job's property list fields; empty strings mean the key is left out, while RunAtLoad and
// KeepAlive are always written.
struct JobSpec {
  std::string label = "test.marlwick.job";
  std::vector<std::string> arguments;
  std::string workingDirectory;
  bool runAtLoad = true;
  bool keepAlive = true;
  std::string standardOutPath;
  std::string standardErrorPath;
};

// Builds a property list whose keys come in a different order and layout from agentPlist, so the
// tool is seen to read keys by name rather than by position.
std::string jobPlist(const JobSpec& job) {
  std::string text = R"(<?xml version="1.0" encoding="UTF-8"?>)"
                     "\n<plist version=\"1.0\"><dict>\n"
                     "<key>Label</key><string>" +
                     xmlEscaped(job.label) +
                     "</string>\n"
                     "<key>ProgramArguments</key><array>";
  for (const std::string& argument : job.arguments) {
    text += "<string>" + xmlEscaped(argument) + "</string>";
  }
  text += "</array>\n";
  // Writes a key only when its value is set, so a JobSpec with no log paths produces a list
  // without StandardOutPath or StandardErrorPath.
  auto optional = [&](const char* key, const std::string& value) {
    if (!value.empty()) {
      text += std::string("<key>") + key + "</key><string>" + xmlEscaped(value) + "</string>\n";
    }
  };
  optional("WorkingDirectory", job.workingDirectory);
  optional("StandardOutPath", job.standardOutPath);
  optional("StandardErrorPath", job.standardErrorPath);
  text += std::string("<key>RunAtLoad</key>") + (job.runAtLoad ? "<true/>" : "<false/>") + "\n";
  text += std::string("<key>KeepAlive</key>") + (job.keepAlive ? "<true/>" : "<false/>") + "\n";
  return text + "</dict></plist>\n";
}

// A job program that appends its pid to `pidFile`, says something on both streams, and sleeps.
const char* kSleeper =
    R"sh(echo $$ >> "$1"; echo "running in $(pwd)"; echo complaint >&2; exec sleep 300)sh";

// ---- the fixture ----------------------------------------------------------------------------

class LaunchctlTest : public testing::Test {
 protected:
  // Each test gets a fresh root from mkdtemp; runtime_ and work_ live inside it so TearDown can
  // remove everything in one call.
  void SetUp() override {
    char pattern[] = "/tmp/mw-launchctl-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr) << std::strerror(errno);
    root_ = pattern;
    runtime_ = root_ + "/runtime";
    work_ = root_ + "/job";
    ASSERT_EQ(::mkdir(runtime_.c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(work_.c_str(), 0755), 0);
    // Starts from this process's environment so PATH and similar variables reach the tool, then
    // overrides the ones that decide where it keeps state.
    for (char** entry = environ; *entry != nullptr; ++entry) {
      env_.emplace_back(*entry);
    }
    // A HOME under the root keeps state, autostart entries and unit files out of the real home;
    // stateFolder and autostartEntry derive from it.
    setEnv("HOME", root_ + "/home");
    // Read as seconds between restarts; RestartsAreThrottledAndOnlyKeepAliveJobsRestart builds its
    // bound on this 0.5.
    setEnv("MW_LAUNCHCTL_THROTTLE", "0.5");
    setEnv("XDG_RUNTIME_DIR", runtime_);
    // Never the real user manager, whatever this machine runs.
    setEnv("MW_LAUNCHCTL_BACKEND", "supervisor");
    // Removing these makes the tool fall back to folders under HOME, which is where stateFolder,
    // autostartEntry and unitFolder look.
    for (const char* name : {"XDG_CONFIG_HOME", "XDG_STATE_HOME"}) {
      setEnv(name, std::nullopt);
    }
  }

  // Sets, or with no value removes, a variable of the tool's environment.
  void setEnv(const std::string& name, const std::optional<std::string>& value) {
    // Removes every entry for the name, not only the first, so the list never holds two values for
    // one variable.
    env_.erase(std::remove_if(env_.begin(), env_.end(),
                              [&](const std::string& e) { return e.starts_with(name + "="); }),
               env_.end());
    if (value) {
      env_.push_back(name + "=" + *value);
    }
  }

  void TearDown() override {
    // Boots out every label a test loaded, ignoring the results, since the test may already have
    // booted it out or left it half loaded.
    for (const std::string& label : labels_) {
      runTool({"bootout", service(label)}, env_);
    }
    // Run after the bootouts so anything they failed to stop, including orphans of killed
    // supervisors, is still caught before the folder goes.
    killProcessesOf(root_);
    std::error_code error;
    // The error_code form keeps a failed removal from throwing out of TearDown.
    fs::remove_all(root_, error);
  }

  ToolRun launchctl(const std::vector<std::string>& args) { return runTool(args, env_); }

  // The domain has the form gui/<uid> with this process's real user id, the same user the tool
  // runs as.
  static std::string domain() { return "gui/" + std::to_string(::getuid()); }
  static std::string service(const std::string& label) { return domain() + "/" + label; }
  std::string stateFolder() const { return root_ + "/home/.local/state/marlwick-launchctl"; }
  std::string autostartEntry(const std::string& label) const {
    return root_ + "/home/.config/autostart/launchctl-" + label + ".desktop";
  }

  // A job running kSleeper in the job folder, logging there.
  JobSpec sleeperJob(const std::string& label = "test.marlwick.job") {
    JobSpec job;
    job.label = label;
    job.arguments = {"/bin/sh", "-c", kSleeper, "sh", pidFile(label)};
    job.workingDirectory = work_;
    job.standardOutPath = work_ + "/" + label + ".out";
    job.standardErrorPath = work_ + "/" + label + ".err";
    return job;
  }

  // One pid file per label, so several jobs in one test keep separate start counts.
  std::string pidFile(const std::string& label) const { return work_ + "/" + label + ".pids"; }

  std::string writePlist(const std::string& name, const std::string& text) {
    std::string path = root_ + "/" + name;
    writeFile(path, text);
    return path;
  }

  // The label is recorded before the call, so TearDown boots it out even when bootstrap fails or
  // the test stops early; the set keeps one entry per label.
  ToolRun bootstrap(const std::string& plistPath, const std::string& label) {
    labels_.insert(label);
    return launchctl({"bootstrap", domain(), plistPath});
  }

  ToolRun bootstrap(const JobSpec& job) {
    // Writes the list as <label>.plist directly under the root, replacing any earlier file of that
    // name.
    return bootstrap(writePlist(job.label + ".plist", jobPlist(job)), job.label);
  }

  // A missing file reads as empty and so as zero starts; reading stops at the first thing that is
  // not a number.
  std::vector<pid_t> starts(const std::string& file) const {
    std::vector<pid_t> pids;
    std::istringstream lines(readFile(file).value_or(""));
    for (long pid; lines >> pid;) {
      pids.push_back(static_cast<pid_t>(pid));
    }
    return pids;
  }

  // The pid of the job's `n`th start (counting from 1), once it has happened; 0 if it never did.
  pid_t waitForStart(const std::string& file, std::size_t n) {
    // Fails the test and returns 0 when waitUntil gives up; callers follow with ASSERT_GT(pid, 0)
    // where a pid is needed.
    if (!waitUntil([&] { return starts(file).size() >= n; })) {
      ADD_FAILURE() << "start " << n << " never happened (" << starts(file).size() << " so far)";
      return 0;
    }
    // Starts are numbered from 1, so the nth start is element n - 1; for n = 2 that is the second
    // line of the file.
    return starts(file)[n - 1];
  }

  // The files the stand-in keeps for jobs; its commands' own lock does not count.
  std::vector<std::string> jobFiles(const std::string& folder) const {
    std::vector<std::string> names;
    std::error_code error;
    // With an error_code, a folder that does not exist yields no entries, so tests can expect an
    // empty list whether or not the folder was ever made.
    for (const auto& entry : fs::directory_iterator(folder, error)) {
      if (entry.path().filename() != ".lock") {
        names.push_back(entry.path().filename().string());
      }
    }
    return names;
  }

  // root_ is the mkdtemp folder; runtime_ is the tool's XDG_RUNTIME_DIR and work_ the jobs'
  // working folder and log place.
  std::string root_, runtime_, work_;
  // The full environment passed to every tool run, as NAME=value strings; setEnv edits it.
  std::vector<std::string> env_;
  // Labels that TearDown boots out.
  std::set<std::string> labels_;
};

// ---- tests ----------------------------------------------------------------------------------

TEST_F(LaunchctlTest, AgentPropertyListRunsTheServiceInItsFolderWithItsLog) {
  // The same label is loaded, checked and booted out once per folder name, so every round starts
  // with nothing loaded.
  const std::string label = "app.marlwick.studio";
  // The second and third names need XDG escaping in every place the folder appears in the list.
  for (const char* name : {"studio", "Design & Co", "Ampers&nd <Studio>"}) {
    SCOPED_TRACE(name);
    const std::string studioDir = root_ + "/" + name;
    fs::create_directories(studioDir + "/data");
    // Run by /bin/sh, since the list names /bin/sh as the interpreter; "pids" is relative, so it
    // lands in whatever working folder the tool set.
    writeFile(studioDir + "/server.py",
              "echo $$ >> pids\necho \"serving from $(pwd)\"\necho warning >&2\nexec sleep 300\n");
    const std::string text = agentPlist(label, "/bin/sh", studioDir);
    // Eleven lines whose fixed parts come to 543 bytes, plus the six inserted values.
    ASSERT_EQ(std::count(text.begin(), text.end(), '\n'), 10);
    // The seven added bytes are "/bin/sh", the python value; the escaped folder is counted four
    // times as it appears four times in the list.
    ASSERT_EQ(text.size(), 543 + label.size() + 7 + 4 * xmlEscaped(studioDir).size());
    const std::string plist = writePlist(label + ".plist", text);

    ToolRun loaded = bootstrap(plist, label);
    ASSERT_EQ(loaded.status, 0) << loaded.err;
    // A successful load writes nothing at all on stderr.
    EXPECT_EQ(loaded.err, "");
    const std::string pids = studioDir + "/pids";  // relative in the script: the working folder
    pid_t program = waitForStart(pids, 1);
    ASSERT_GT(program, 0);

    const std::string log = studioDir + "/data/studio.log";
    // The log is shared by both streams; waiting for stderr's line first, then finding stdout's
    // line, checks both arrive in one file.
    EXPECT_TRUE(waitUntil(
        [&] { return readFile(log).value_or("").find("warning\n") != std::string::npos; }));
    EXPECT_NE(readFile(log).value_or("").find("serving from " + studioDir + "\n"),
              std::string::npos);
    struct stat info {};
    ASSERT_EQ(::stat(log.c_str(), &info), 0);
    // Only the permission bits are compared, so the test expects the log created with mode 0644
    // whatever else st_mode holds.
    EXPECT_EQ(info.st_mode & 0777, 0644u);

    // The program leads its own group under a supervisor that has left our session.
    std::optional<ProcessStat> programStat = processStat(program);
    ASSERT_TRUE(programStat);
    // A process whose group id equals its pid leads its own group, which is what lets bootout
    // signal the whole group.
    EXPECT_EQ(programStat->group, program);
    pid_t supervisor = programStat->parent;
    EXPECT_NE(supervisor, ::getpid());
    EXPECT_TRUE(isAlive(supervisor));
    // The supervisor's session differs from the test's own, so closing the test's terminal or
    // session would not reach it.
    EXPECT_NE(processStat(supervisor)->session, ::getsid(0));

    // Loading a label that is already loaded fails with a single line and starts nothing new, as
    // the start count stays 1.
    ToolRun again = bootstrap(plist, label);
    EXPECT_NE(again.status, 0);
    EXPECT_EQ(oneLine(again), "one line");
    EXPECT_EQ(starts(pids).size(), 1u);

    ASSERT_EQ(launchctl({"bootout", service(label)}).status, 0);
    // Checked at once after bootout returns, so the program must be gone before the tool exits.
    EXPECT_FALSE(isAlive(program));
  }
}

TEST_F(LaunchctlTest, KickstartReplacesTheRunningProgramUnderTheSameSupervisor) {
  JobSpec job = sleeperJob();
  ASSERT_EQ(bootstrap(job).status, 0);
  pid_t first = waitForStart(pidFile(job.label), 1);
  ASSERT_GT(first, 0);
  // The program's parent is the supervisor, read before the kickstart so it can be compared with
  // the new program's parent.
  pid_t supervisor = processStat(first)->parent;

  // -k kills the running program; the new start must appear in the pid file and the old pid must
  // die.
  ToolRun kicked = launchctl({"kickstart", "-k", service(job.label)});
  EXPECT_EQ(kicked.status, 0) << kicked.err;
  pid_t second = waitForStart(pidFile(job.label), 2);
  ASSERT_GT(second, 0);
  EXPECT_NE(second, first);
  EXPECT_TRUE(waitUntil([&] { return !isAlive(first); }));
  // The same parent shows the supervisor survived the kickstart and started the replacement
  // itself.
  EXPECT_EQ(processStat(second)->parent, supervisor);
}

TEST_F(LaunchctlTest, WithoutRunAtLoadTheJobWaitsForAKickstart) {
  JobSpec job = sleeperJob();
  job.runAtLoad = false;
  ASSERT_EQ(bootstrap(job).status, 0);
  // A job loaded without RunAtLoad is known to print but has no program yet.
  ToolRun shown = launchctl({"print", service(job.label)});
  EXPECT_EQ(shown.status, 0);
  EXPECT_NE(shown.out.find("state = not running"), std::string::npos) << shown.out;
  EXPECT_NE(shown.out.find("backend = built-in supervisor\n"), std::string::npos) << shown.out;
  // No start has happened, so the pid file does not exist and reads as empty.
  EXPECT_TRUE(starts(pidFile(job.label)).empty());

  EXPECT_EQ(launchctl({"kickstart", "-k", service(job.label)}).status, 0);
  pid_t program = waitForStart(pidFile(job.label), 1);
  EXPECT_TRUE(isAlive(program));
  shown = launchctl({"print", service(job.label)});
  // print then reports the pid of the program that kickstart started.
  EXPECT_NE(shown.out.find("pid = " + std::to_string(program) + "\n"), std::string::npos)
      << shown.out;
}

TEST_F(LaunchctlTest, KeepAliveBringsBackAProgramThatDies) {
  JobSpec job = sleeperJob();
  ASSERT_EQ(bootstrap(job).status, 0);
  // Counts starts seen so far; each killed program must be followed by start number count + 1.
  std::size_t count = 1;
  pid_t program = waitForStart(pidFile(job.label), count);
  // SIGKILL and SIGTERM end the program in different ways; KeepAlive must restart after either.
  for (int signal : {SIGKILL, SIGTERM}) {
    SCOPED_TRACE(strsignal(signal));
    ASSERT_GT(program, 0);
    ASSERT_EQ(::kill(program, signal), 0);
    pid_t next = waitForStart(pidFile(job.label), ++count);
    EXPECT_NE(next, program);
    EXPECT_TRUE(isAlive(next));
    program = next;
  }
}

TEST_F(LaunchctlTest, RestartsAreThrottledAndOnlyKeepAliveJobsRestart) {
  // Both programs exit at once. Consecutive starts of a job are at least the throttle apart
  // (0.5 s here), so n starts need at least (n - 1) * 0.5 s.
  JobSpec restarting = sleeperJob("test.marlwick.restarting");
  // This program exits with status 3 straight after recording its start, so KeepAlive restarts it
  // as fast as the throttle allows.
  restarting.arguments = {"/bin/sh", "-c", R"(echo $$ >> "$1"; exit 3)", "sh",
                          pidFile(restarting.label)};
  JobSpec once = restarting;
  once.label = "test.marlwick.once";
  once.keepAlive = false;
  // The copy still holds the first job's pid file as its last argument, so it is replaced to keep
  // the two counts apart.
  once.arguments.back() = pidFile(once.label);

  auto began = Clock::now();
  ASSERT_EQ(bootstrap(restarting).status, 0);
  ASSERT_EQ(bootstrap(once).status, 0);
  // Its result is discarded: three starts are only awaited, and a timeout is reported by
  // waitForStart itself.
  waitForStart(pidFile(restarting.label), 3);
  std::this_thread::sleep_for(1s);  // room for a throttle fault to show
  std::size_t restarts = starts(pidFile(restarting.label)).size();
  std::chrono::duration<double> elapsed = Clock::now() - began;

  // Worked bound: with 2.3 s elapsed, 2.3 / 0.5 = 4.6 truncates to 4, so at most 5 starts are
  // allowed; more would mean two starts less than 0.5 s apart.
  EXPECT_LE(restarts, static_cast<std::size_t>(elapsed.count() / 0.5) + 1);
  // The job without KeepAlive ran exactly once even though it exited at once with status 3.
  EXPECT_EQ(starts(pidFile(once.label)).size(), 1u);
}

TEST_F(LaunchctlTest, BootoutStopsTheProgramItsGroupAndTheSupervisor) {
  struct Case {
    const char* name;
    const char* script;
  };
  const Case cases[] = {
      {"plain", kSleeper},
      {"ignores SIGTERM", R"(trap "" TERM; echo $$ >> "$1"; while :; do sleep 1; done)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    JobSpec job = sleeperJob();
    // Replaces only the script; the pid file argument from sleeperJob stays.
    job.arguments[2] = c.script;
    ASSERT_EQ(bootstrap(job).status, 0);
    pid_t program = waitForStart(pidFile(job.label), 1);
    ASSERT_GT(program, 0);
    pid_t supervisor = processStat(program)->parent;

    ToolRun stopped = launchctl({"bootout", service(job.label)});
    EXPECT_EQ(stopped.status, 0) << stopped.err;
    EXPECT_TRUE(waitUntil([&] { return !isAlive(supervisor); }));
    // The program leads its group, so its pid is also the group id; no live member may remain
    // after bootout.
    EXPECT_TRUE(waitUntil([&] { return liveMembersOfGroup(program).empty(); }));
    // Booting out leaves no job files in the state folder; the commands' ".lock" file is not
    // counted.
    EXPECT_EQ(jobFiles(stateFolder()), std::vector<std::string>{});

    ToolRun again = launchctl({"bootout", service(job.label)});
    // A second bootout of the same label reports not loaded with one line on stderr.
    EXPECT_EQ(again.status, kNotLoaded);
    EXPECT_EQ(oneLine(again), "one line");
    // Removed so the next case's first start is again start number 1.
    fs::remove(pidFile(job.label));
  }
}

TEST_F(LaunchctlTest, VerbsForAJobThatIsNotLoadedFail) {
  // Each verb that takes a service must report not loaded for a label that was never bootstrapped.
  const std::vector<std::vector<std::string>> commands = {
      {"bootout", service("test.marlwick.absent")},
      {"kickstart", "-k", service("test.marlwick.absent")},
      {"print", service("test.marlwick.absent")},
  };
  for (const auto& command : commands) {
    SCOPED_TRACE(command[0]);
    ToolRun run = launchctl(command);
    EXPECT_EQ(run.status, kNotLoaded);
    EXPECT_EQ(oneLine(run), "one line");
  }
  // Failing verbs create no job files either.
  EXPECT_EQ(jobFiles(stateFolder()), std::vector<std::string>{});
}

TEST_F(LaunchctlTest, MalformedCommandLinesPrintUsage) {
  // Covers no arguments, an unknown verb, a missing property list, domains that are not gui/
  // followed by digits, an extra argument, bootout without a usable label, and kickstart without
  // -k.
  const std::vector<std::vector<std::string>> commands = {
      {},
      {"load", root_ + "/x.plist"},
      {"bootstrap", domain()},
      {"bootstrap", "user/501", root_ + "/x.plist"},
      {"bootstrap", "gui/", root_ + "/x.plist"},
      {"bootstrap", "gui/5o1", root_ + "/x.plist"},
      {"bootstrap", domain(), root_ + "/x.plist", "extra"},
      {"bootout", domain()},
      {"bootout", domain() + "/"},
      {"bootout", domain() + "/a/b"},
      {"kickstart", service("test.marlwick.job")},
      {"kickstart", "-p", service("test.marlwick.job")},
  };
  for (const auto& command : commands) {
    // Joins the arguments with spaces so a failure names the command line that caused it.
    std::string shown;
    for (const std::string& arg : command) {
      shown += arg + " ";
    }
    SCOPED_TRACE(shown);
    ToolRun run = launchctl(command);
    // Every malformed command exits with kUsage and prints a usage text on stderr.
    EXPECT_EQ(run.status, kUsage);
    EXPECT_NE(run.err.find("Usage:"), std::string::npos) << run.err;
  }
}

TEST_F(LaunchctlTest, UnusablePropertyListsStartNothing) {
  // Each program would leave a marker in the job folder if it were ever started.
  auto plist = [](const std::string& body) {
    return R"(<?xml version="1.0" encoding="UTF-8"?>)"
           "\n<plist version=\"1.0\"><dict>\n" +
           body + "\n</dict></plist>\n";
  };
  const std::string arguments =
      "<key>ProgramArguments</key><array><string>/bin/sh</string><string>-c</string>"
      "<string>touch started</string></array>";
  const std::string label = "<key>Label</key><string>test.marlwick.job</string>";
  // Lists in which only one thing is broken still carry a working folder and RunAtLoad, so a
  // wrongly accepted list would start at once.
  const std::string folder =
      "<key>WorkingDirectory</key><string>" + work_ + "</string><key>RunAtLoad</key><true/>";
  struct Case {
    const char* name;
    std::optional<std::string> text;  // none: no file at all
  };
  const Case cases[] = {
      {"missing file", std::nullopt},
      {"not a property list", "Label=test.marlwick.job\n"},
      {"truncated", plist(label + arguments + folder).substr(0, 120)},
      {"unescaped ampersand", plist(label + arguments + "<key>StandardOutPath</key><string>" +
                                    work_ + "/Design & Co.log</string>" + folder)},
      {"not a dictionary", R"(<plist version="1.0"><array><string>x</string></array></plist>)"},
      {"no Label", plist(arguments + folder)},
      {"empty Label", plist("<key>Label</key><string></string>" + arguments + folder)},
      {"Label not a string", plist("<key>Label</key><integer>7</integer>" + arguments + folder)},
      {"no ProgramArguments", plist(label + folder)},
      {"empty ProgramArguments", plist(label + "<key>ProgramArguments</key><array/>" + folder)},
      {"ProgramArguments not strings",
       plist(label + "<key>ProgramArguments</key><array><integer>1</integer></array>" + folder)},
      {"KeepAlive not a boolean",
       plist(label + arguments + folder + "<key>KeepAlive</key><string>yes</string>")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = root_ + "/broken.plist";
    // Removed before each case so "missing file" really has no file and earlier cases leave
    // nothing behind.
    fs::remove(path);
    if (c.text) {
      writeFile(path, *c.text);
    }
    // bootstrap records the label, so TearDown boots it out should any case load it after all.
    ToolRun run = bootstrap(path, "test.marlwick.job");
    EXPECT_NE(run.status, 0);
    EXPECT_EQ(oneLine(run), "one line");
    // A rejected list leaves no job files.
    EXPECT_EQ(jobFiles(stateFolder()), std::vector<std::string>{});
  }
  // A folder is not a property list either.
  ToolRun run = bootstrap(work_, "test.marlwick.job");
  EXPECT_NE(run.status, 0);
  EXPECT_EQ(oneLine(run), "one line");
  // The marker is checked once, after all cases, since any accepted case would have run in work_.
  EXPECT_FALSE(fs::exists(work_ + "/started"));
}

TEST_F(LaunchctlTest, BootoutOfAJobWhoseSupervisorDiedStopsWhatItLeft) {
  // A supervisor killed on its own leaves its program serving; a reboot kills both and leaves
  // only the record. Either way the job is still loaded until it is booted out.
  for (bool programKilledToo : {false, true}) {
    SCOPED_TRACE(programKilledToo ? "both killed" : "supervisor killed");
    JobSpec job = sleeperJob();
    // Removed so each round counts starts from 1 again.
    fs::remove(pidFile(job.label));
    ASSERT_EQ(bootstrap(job).status, 0);
    pid_t program = waitForStart(pidFile(job.label), 1);
    ASSERT_GT(program, 0);
    pid_t supervisor = processStat(program)->parent;
    // SIGKILL gives the supervisor no chance to stop its program or clear its record.
    ASSERT_EQ(::kill(supervisor, SIGKILL), 0);
    ASSERT_TRUE(waitUntil([&] { return !isAlive(supervisor); }));
    if (programKilledToo) {
      ASSERT_EQ(::kill(program, SIGKILL), 0);
      ASSERT_TRUE(waitUntil([&] { return !isAlive(program); }));
    }

    ToolRun stopped = launchctl({"bootout", service(job.label)});
    EXPECT_EQ(stopped.status, 0) << stopped.err;
    // Checked right after bootout returns: the orphaned program must already be gone.
    EXPECT_FALSE(isAlive(program));
    EXPECT_EQ(jobFiles(stateFolder()), std::vector<std::string>{});
    // Booting out also removes the job's autostart entry.
    EXPECT_FALSE(fs::exists(autostartEntry(job.label)));
    EXPECT_EQ(launchctl({"bootout", service(job.label)}).status, kNotLoaded);

    ToolRun loaded = bootstrap(job);
    EXPECT_EQ(loaded.status, 0) << loaded.err;
    // Loading again after a full bootout starts the job afresh: start number 2 in the same pid
    // file.
    EXPECT_TRUE(isAlive(waitForStart(pidFile(job.label), 2)));
    EXPECT_EQ(launchctl({"bootout", service(job.label)}).status, 0);
  }
}

TEST_F(LaunchctlTest, LoadingAgainAfterAKilledSupervisorStopsTheProgramItLeft) {
  JobSpec job = sleeperJob();
  ASSERT_EQ(bootstrap(job).status, 0);
  pid_t orphan = waitForStart(pidFile(job.label), 1);
  ASSERT_GT(orphan, 0);
  pid_t supervisor = processStat(orphan)->parent;
  ASSERT_EQ(::kill(supervisor, SIGKILL), 0);
  ASSERT_TRUE(waitUntil([&] { return !isAlive(supervisor); }));

  // Bootstrap finds the job still recorded from before the kill and must stop its orphan before
  // the new start.
  ToolRun loaded = bootstrap(job);
  EXPECT_EQ(loaded.status, 0) << loaded.err;
  EXPECT_FALSE(isAlive(orphan));
  pid_t program = waitForStart(pidFile(job.label), 2);
  EXPECT_TRUE(isAlive(program));
  // The program running afterwards is a new process, not the orphan.
  EXPECT_NE(program, orphan);
}

TEST_F(LaunchctlTest, SimultaneousBootstrapsLoadTheJobOnce) {
  JobSpec job = sleeperJob();
  const std::string plist = writePlist("job.plist", jobPlist(job));
  // Recorded by hand because both loads call launchctl directly instead of the bootstrap helper.
  labels_.insert(job.label);
  ToolRun first, second;
  // The two bootstraps run at the same time from two threads, each a separate process of the tool.
  std::thread other([&] { second = launchctl({"bootstrap", domain(), plist}); });
  first = launchctl({"bootstrap", domain(), plist});
  other.join();

  std::multiset<int> statuses = {first.status, second.status};
  // A multiset compares the statuses in either order: one load succeeds and the other exits with
  // 5.
  EXPECT_EQ(statuses, (std::multiset<int>{0, 5}));
  waitForStart(pidFile(job.label), 1);
  EXPECT_EQ(launchctl({"bootout", service(job.label)}).status, 0);
  // Only one start, even though two bootstraps ran.
  EXPECT_EQ(starts(pidFile(job.label)).size(), 1u);
}

TEST_F(LaunchctlTest, StateIsKeptPrivatelyWhereALogoutLeavesIt) {
  struct Case {
    const char* name;
    // Value for XDG_STATE_HOME, or none to leave it unset.
    std::optional<std::string> stateHome;
    std::string folder;
  };
  const Case cases[] = {
      {"default", std::nullopt, root_ + "/home/.local/state/marlwick-launchctl"},
      {"XDG_STATE_HOME", root_ + "/state", root_ + "/state/marlwick-launchctl"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // setEnv keeps the variable unset in the default case.
    setEnv("XDG_STATE_HOME", c.stateHome);
    JobSpec job = sleeperJob();
    ASSERT_EQ(bootstrap(job).status, 0);
    struct stat info {};
    ASSERT_EQ(::stat(c.folder.c_str(), &info), 0);
    // The state folder is private to the user: mode 0700 with no group or other bits.
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    EXPECT_FALSE(jobFiles(c.folder).empty());
    // Nothing job-related is kept in the runtime folder.
    EXPECT_TRUE(jobFiles(runtime_).empty());

    EXPECT_EQ(launchctl({"bootout", service(job.label)}).status, 0);
    // Bootout empties the state folder again, so the next case starts clean.
    EXPECT_EQ(jobFiles(c.folder), std::vector<std::string>{});
  }
}

TEST_F(LaunchctlTest, AJobLoadedWhereEarlierVersionsKeptTheStateIsStoppedToo) {
  // Earlier versions kept the state in the runtime folder: loading with XDG_STATE_HOME there
  // gives the same layout. Loading the label again, or booting it out, must stop that job,
  // which would otherwise keep the port from the new one.
  for (const char* verb : {"bootstrap", "bootout"}) {
    SCOPED_TRACE(verb);
    JobSpec job = sleeperJob();
    // Removed so each verb's round counts starts from 1.
    fs::remove(pidFile(job.label));
    // Pointing XDG_STATE_HOME at the runtime folder makes the tool keep state in
    // runtime_/marlwick-launchctl.
    setEnv("XDG_STATE_HOME", runtime_);
    ASSERT_EQ(bootstrap(job).status, 0);
    pid_t old = waitForStart(pidFile(job.label), 1);
    ASSERT_GT(old, 0);
    pid_t oldSupervisor = processStat(old)->parent;

    // From here the tool looks in its default state folder, yet must still find and stop the job
    // recorded in the runtime folder.
    setEnv("XDG_STATE_HOME", std::nullopt);
    ToolRun run = std::string(verb) == "bootout" ? launchctl({"bootout", service(job.label)})
                                                 : bootstrap(job);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_FALSE(isAlive(old));
    EXPECT_FALSE(isAlive(oldSupervisor));
    // The record under the runtime folder is gone as well.
    EXPECT_EQ(jobFiles(runtime_ + "/marlwick-launchctl"), std::vector<std::string>{});
    if (std::string(verb) == "bootstrap") {
      // For bootstrap, the old job is replaced by a new start: number 2 in the pid file.
      EXPECT_TRUE(isAlive(waitForStart(pidFile(job.label), 2)));
      EXPECT_EQ(launchctl({"bootout", service(job.label)}).status, 0);
    }
  }
}

TEST_F(LaunchctlTest, KickstartStartsAJobWhoseSupervisorDiedAgain) {
  JobSpec job = sleeperJob();
  ASSERT_EQ(bootstrap(job).status, 0);
  pid_t orphan = waitForStart(pidFile(job.label), 1);
  ASSERT_GT(orphan, 0);
  pid_t dead = processStat(orphan)->parent;
  ASSERT_EQ(::kill(dead, SIGKILL), 0);
  ASSERT_TRUE(waitUntil([&] { return !isAlive(dead); }));

  // print only looks.
  ToolRun shown = launchctl({"print", service(job.label)});
  EXPECT_EQ(shown.status, 0) << shown.err;
  EXPECT_NE(shown.out.find("supervisor = gone\n"), std::string::npos) << shown.out;
  EXPECT_NE(shown.out.find("pid = " + std::to_string(orphan) + "\n"), std::string::npos);
  EXPECT_TRUE(isAlive(orphan));

  ToolRun kicked = launchctl({"kickstart", "-k", service(job.label)});
  EXPECT_EQ(kicked.status, 0) << kicked.err;
  // kickstart stops the orphan before starting again under a new supervisor.
  EXPECT_FALSE(isAlive(orphan));
  pid_t program = waitForStart(pidFile(job.label), 2);
  ASSERT_GT(program, 0);
  EXPECT_TRUE(isAlive(program));
  pid_t supervisor = processStat(program)->parent;
  // The new supervisor is neither the killed one nor the test process.
  EXPECT_NE(supervisor, dead);
  EXPECT_NE(supervisor, ::getpid());
  shown = launchctl({"print", service(job.label)});
  // print names the current supervisor's pid.
  EXPECT_NE(shown.out.find("supervisor = " + std::to_string(supervisor) + "\n"), std::string::npos)
      << shown.out;

  // Gone with its property list, the job cannot come back; the orphan is stopped all the same.
  ASSERT_EQ(::kill(supervisor, SIGKILL), 0);
  ASSERT_TRUE(waitUntil([&] { return !isAlive(supervisor); }));
  fs::remove(root_ + "/" + job.label + ".plist");
  ToolRun lost = launchctl({"kickstart", "-k", service(job.label)});
  EXPECT_NE(lost.status, 0);
  EXPECT_EQ(oneLine(lost), "one line");
  EXPECT_FALSE(isAlive(program));
  // The failed kickstart made no third start.
  EXPECT_EQ(starts(pidFile(job.label)).size(), 2u);
  // After that failure the label is no longer loaded at all.
  EXPECT_EQ(launchctl({"print", service(job.label)}).status, kNotLoaded);
}

TEST_F(LaunchctlTest, EveryCallerFindsTheOneJobWhateverItsRuntimeFolder) {
  JobSpec job = sleeperJob();
  ASSERT_EQ(bootstrap(job).status, 0);
  pid_t first = waitForStart(pidFile(job.label), 1);
  ASSERT_GT(first, 0);
  pid_t supervisor = processStat(first)->parent;

  // A program started from a shell: another runtime folder, or none.
  const std::string other = root_ + "/other-runtime";
  ASSERT_EQ(::mkdir(other.c_str(), 0700), 0);
  for (const std::optional<std::string>& runtime :
       {std::optional<std::string>(other), std::optional<std::string>()}) {
    SCOPED_TRACE(runtime.value_or("no runtime folder"));
    // The second value removes XDG_RUNTIME_DIR from the environment entirely.
    setEnv("XDG_RUNTIME_DIR", runtime);
    ToolRun shown = launchctl({"print", service(job.label)});
    EXPECT_EQ(shown.status, 0) << shown.err;
    EXPECT_NE(shown.out.find("pid = " + std::to_string(first) + "\n"), std::string::npos);
    // From either environment the job is already loaded, so a new bootstrap exits with 5.
    EXPECT_EQ(bootstrap(job).status, 5);
  }

  // A logout deletes the runtime folder; the supervisor lives on and stays in reach.
  setEnv("XDG_RUNTIME_DIR", runtime_);
  // The runtime folder is deleted as a logout would; the supervisor must stay reachable without
  // it.
  fs::remove_all(runtime_);
  ToolRun kicked = launchctl({"kickstart", "-k", service(job.label)});
  EXPECT_EQ(kicked.status, 0) << kicked.err;
  pid_t second = waitForStart(pidFile(job.label), 2);
  ASSERT_GT(second, 0);
  // The kickstarted program has the same supervisor as before, so no second supervisor was made.
  EXPECT_EQ(processStat(second)->parent, supervisor);

  ToolRun stopped = launchctl({"bootout", service(job.label)});
  EXPECT_EQ(stopped.status, 0) << stopped.err;
  EXPECT_TRUE(waitUntil([&] { return !isAlive(supervisor) && !isAlive(second); }));
  // Exactly two starts: the load and the kickstart.
  EXPECT_EQ(starts(pidFile(job.label)).size(), 2u);
}

TEST_F(LaunchctlTest, AProgramThatCannotStartIsReportedInItsErrorLog) {
  JobSpec job = sleeperJob();
  // The only argument is a path that does not exist, so the supervisor cannot start the program.
  job.arguments = {work_ + "/no-such-program"};
  ASSERT_EQ(bootstrap(job).status, 0);
  EXPECT_TRUE(waitUntil([&] {
    // The failure is reported in the job's own error log, naming the program that could not start.
    return readFile(job.standardErrorPath)
               .value_or("")
               .find("cannot start " + work_ + "/no-such-program") != std::string::npos;
  }));
  EXPECT_EQ(launchctl({"bootout", service(job.label)}).status, 0);
}

// ---- login without a user manager: the autostart entry -------------------------------------

TEST_F(LaunchctlTest, AtLoginTheAutostartEntryLoadsTheJobAgainFromItsPropertyList) {
  // Where the application keeps the property list, in a home that needs quoting.
  const std::string agents = root_ + "/home/Stüdio & Co 100% $HOME/LaunchAgents";
  fs::create_directories(agents);
  JobSpec job = sleeperJob();
  const std::string plist = agents + "/" + job.label + ".plist";
  writeFile(plist, jobPlist(job));
  ASSERT_EQ(bootstrap(plist, job.label).status, 0);
  pid_t first = waitForStart(pidFile(job.label), 1);
  ASSERT_GT(first, 0);

  const std::string entry = autostartEntry(job.label);
  // The autostart entry must pass desktop-file-validate with no warnings and no errors.
  ToolRun valid = runProgram("/usr/bin/desktop-file-validate", {entry}, env_);
  EXPECT_EQ(valid.status, 0);
  EXPECT_EQ(valid.out + valid.err, "");
  // An entry without a usable command yields an empty vector, which the ASSERT_GE below turns into
  // a failure.
  std::vector<std::string> command =
      mw::test::desktopEntryCommand(entry).value_or(std::vector<std::string>{});
  ASSERT_GE(command.size(), 1u);
  const std::string program = command.front();
  command.erase(command.begin());
  // The entry loads the job again from the property list path it was bootstrapped with.
  EXPECT_EQ(command.back(), plist);

  // A reboot: supervisor and program gone, the record left behind.
  auto reboot = [&](pid_t running) {
    pid_t supervisor = processStat(running)->parent;
    ::kill(supervisor, SIGKILL);
    ::kill(running, SIGKILL);
    return waitUntil([&] { return !isAlive(supervisor) && !isAlive(running); });
  };
  ASSERT_TRUE(reboot(first));
  // Runs the entry's command with the test's environment, as a login would.
  ToolRun login = runProgram(program, command, env_);
  EXPECT_EQ(login.status, 0) << login.err;
  pid_t second = waitForStart(pidFile(job.label), 2);
  EXPECT_TRUE(isAlive(second));
  // The started program's parent is not the test process, so the login command does not keep it as
  // its own child.
  EXPECT_NE(processStat(second)->parent, ::getpid());

  // Quit with "Stop Studio Service and Quit…" lost its bootout: the list is gone, and the next
  // login starts nothing.
  ASSERT_TRUE(reboot(second));
  fs::remove(plist);
  login = runProgram(program, command, env_);
  // Without the property list the login command fails, and the start count stays 2.
  EXPECT_NE(login.status, 0);
  EXPECT_EQ(starts(pidFile(job.label)).size(), 2u);

  EXPECT_EQ(launchctl({"bootout", service(job.label)}).status, 0);
  // Bootout removes the autostart entry as well.
  EXPECT_FALSE(fs::exists(entry));
}

// ---- the systemd backend, against a recording stand-in for systemctl -----------------------

// These machines have no user manager. A stand-in `systemctl` first on PATH records every call
// and answers "show" from a file; systemd's own parser checks the units written.
class LaunchctlSystemdTest : public LaunchctlTest {
 protected:
  void SetUp() override {
    LaunchctlTest::SetUp();
    const std::string bin = root_ + "/bin";
    ASSERT_EQ(::mkdir(bin.c_str(), 0755), 0);
    const std::string stub = bin + "/systemctl";
    // The stub logs "$*" as one line per call; since the first argument is --user, $2 is the verb,
    // which picks the show output and a failure file named fail-<verb>.
    writeFile(stub,
              "#!/bin/sh\n"
              "printf '%s\\n' \"$*\" >> '" +
                  log() +
                  "'\n"
                  "if [ \"$2\" = start ] && [ -n \"$WATCH_PID\" ] && kill -0 \"$WATCH_PID\"; then\n"
                  "  echo 'watched process alive' >> '" +
                  log() +
                  "'\n"
                  "fi\n"
                  "if [ \"$2\" = show ] && [ -f '" +
                  root_ + "/show' ]; then cat '" + root_ +
                  "/show'; fi\n"
                  "if [ -f \"" +
                  root_ + "/fail-$2\" ]; then echo \"Failed to $2: refused\" >&2; exit 1; fi\n");
    ASSERT_EQ(::chmod(stub.c_str(), 0755), 0);
    const char* path = std::getenv("PATH");
    // The stub's folder comes first on PATH, so the tool finds it before any real systemctl.
    setEnv("PATH", bin + ":" + (path != nullptr ? path : "/usr/bin:/bin"));
    setEnv("MW_LAUNCHCTL_BACKEND", "systemd");
    // LANG is set so the unit written can be checked for carrying it in an Environment line.
    setEnv("LANG", "C.UTF-8");
  }

  std::string log() const { return root_ + "/systemctl.log"; }
  std::string unitFolder() const { return root_ + "/home/.config/systemd/user"; }
  std::string unitPath(const std::string& label) const {
    // The unit's file name is the label plus .service, for labels that need no escaping.
    return unitFolder() + "/" + label + ".service";
  }

  // The calls made since the last look, one line each: systemctl's arguments.
  std::vector<std::string> calls() {
    // Reads the log and deletes it, so each call returns only what happened since the previous
    // one.
    std::vector<std::string> lines;
    std::istringstream text(readFile(log()).value_or(""));
    for (std::string line; std::getline(text, line);) {
      lines.push_back(line);
    }
    fs::remove(log());
    return lines;
  }

  ToolRun verify(const std::string& unit) {
    // systemd-analyze checks the unit file with systemd's own parser.
    return runProgram("/usr/bin/systemd-analyze", {"--user", "verify", unit}, env_);
  }
};

TEST_F(LaunchctlSystemdTest, TheAgentBecomesAUserUnitThatSystemdAccepts) {
  const std::string label = "app.marlwick.studio";
  const std::string unit = label + ".service";
  // The interpreter lives in the Studio folder, so that systemd's parser, which checks that
  // the program exists, sees whether its path came through the quoting intact. The manager
  // refuses a program path with quotes, so the last one is started through env(1).
  for (const char* name :
       {"studio", "Design & Co", "Stüdio Ærø 日本 & Co", "100%h $HOME", "Bob's \"Studio\""}) {
    SCOPED_TRACE(name);
    const std::string studioDir = root_ + "/" + name;
    fs::create_directories(studioDir + "/data");
    fs::create_directories(studioDir + "/bin");
    // The interpreter is a link to /bin/sh inside the Studio folder, so the parser's check that
    // the program exists depends on the folder's path being quoted correctly.
    fs::create_symlink("/bin/sh", studioDir + "/bin/python");
    writeFile(studioDir + "/server.py", "exec sleep 300\n");
    const std::string plist =
        writePlist(label + ".plist", agentPlist(label, studioDir + "/bin/python", studioDir));

    ToolRun loaded = bootstrap(plist, label);
    ASSERT_EQ(loaded.status, 0) << loaded.err;
    EXPECT_EQ(loaded.err, "");
    // A load makes exactly three calls, in this order: daemon-reload, enable and start.
    EXPECT_EQ(calls(),
              (std::vector<std::string>{"--user daemon-reload", "--user enable --quiet " + unit,
                                        "--user start " + unit}));
    ToolRun checked = verify(unitPath(label));
    // The unit must pass the parser with no output at all.
    EXPECT_EQ(checked.status, 0);
    EXPECT_EQ(checked.out + checked.err, "");

    const std::string text = readFile(unitPath(label)).value_or("");
    // Settings each expected on a line of its own in the unit; the log-related and restart lines
    // mirror the property list and the throttle.
    for (const std::string& line :
         {std::string("Restart=always"), std::string("RestartSec=500ms"),
          std::string("StartLimitIntervalSec=0"), std::string("TimeoutStopSec=3000ms"),
          std::string("WantedBy=default.target"), "Environment=\"HOME=" + root_ + "/home\"",
          std::string("Environment=\"LANG=C.UTF-8\"")}) {
      EXPECT_NE(text.find("\n" + line + "\n"), std::string::npos) << line << "\n" << text;
    }
    EXPECT_NE(text.find("\nEnvironment=\"PATH="), std::string::npos) << text;
    // The exact ExecStart and log lines are checked only for the plain name, where no quoting
    // changes the path.
    if (std::string(name) == "studio") {
      EXPECT_NE(text.find("\nExecStart=\"" + studioDir + "/bin/python\" \"" + studioDir +
                          "/server.py\"\n" + "WorkingDirectory=" + studioDir + "\n"),
                std::string::npos)
          << text;
      EXPECT_NE(text.find("\nStandardOutput=append:" + studioDir + "/data/studio.log\n"),
                std::string::npos)
          << text;
    }

    ToolRun again = bootstrap(plist, label);
    // A second load exits with 5 and calls systemctl not at all.
    EXPECT_EQ(again.status, 5);
    EXPECT_EQ(oneLine(again), "one line");
    EXPECT_EQ(calls(), std::vector<std::string>{});

    ToolRun stopped = launchctl({"bootout", service(label)});
    EXPECT_EQ(stopped.status, 0) << stopped.err;
    // Bootout makes exactly these four calls, in this order, then deletes the unit file.
    EXPECT_EQ(calls(),
              (std::vector<std::string>{"--user stop " + unit, "--user disable --quiet " + unit,
                                        "--user daemon-reload", "--user reset-failed " + unit}));
    EXPECT_FALSE(fs::exists(unitPath(label)));
    // Once the unit is gone, bootout reports not loaded without calling systemctl.
    EXPECT_EQ(launchctl({"bootout", service(label)}).status, kNotLoaded);
    EXPECT_EQ(calls(), std::vector<std::string>{});
  }
}

TEST_F(LaunchctlSystemdTest, KickstartRestartsTheUnitAndPrintAsksTheManager) {
  JobSpec job = sleeperJob();
  // With RunAtLoad off, loading only reloads the manager, and the unit has no [Install] section.
  job.runAtLoad = false;  // loaded, not started, and nothing to start at login
  ASSERT_EQ(bootstrap(job).status, 0);
  EXPECT_EQ(calls(), std::vector<std::string>{"--user daemon-reload"});
  EXPECT_EQ(readFile(unitPath(job.label)).value_or("").find("[Install]"), std::string::npos);
  ToolRun checked = verify(unitPath(job.label));
  EXPECT_EQ(checked.out + checked.err, "");

  const std::string unit = job.label + ".service";
  ToolRun kicked = launchctl({"kickstart", "-k", service(job.label)});
  EXPECT_EQ(kicked.status, 0) << kicked.err;
  // kickstart -k becomes a single restart call.
  EXPECT_EQ(calls(), std::vector<std::string>{"--user restart " + unit});

  // The stub prints this file for show, standing in for what the manager reports.
  writeFile(root_ + "/show", "ActiveState=active\nSubState=running\nMainPID=4242\nNRestarts=2\n");
  ToolRun shown = launchctl({"print", service(job.label)});
  EXPECT_EQ(shown.status, 0) << shown.err;
  for (const std::string& line :
       {std::string("backend = systemd user unit"), "path = " + root_ + "/" + job.label + ".plist",
        std::string("state = running"), std::string("pid = 4242"),
        std::string("active state = active (running)"), std::string("restarts = 2")}) {
    // Each line of print's output is indented with a tab.
    EXPECT_NE(shown.out.find("\t" + line + "\n"), std::string::npos) << line << "\n" << shown.out;
  }
  // print makes one show call asking for exactly these four properties.
  EXPECT_EQ(calls(), std::vector<std::string>{
                         "--user show --property=ActiveState,SubState,MainPID,NRestarts " + unit});

  for (const std::vector<std::string>& command :
       {std::vector<std::string>{"kickstart", "-k", service("test.marlwick.absent")},
        std::vector<std::string>{"print", service("test.marlwick.absent")}}) {
    SCOPED_TRACE(command[0]);
    ToolRun run = launchctl(command);
    EXPECT_EQ(run.status, kNotLoaded);
    EXPECT_EQ(oneLine(run), "one line");
    // For an unknown label neither verb calls systemctl.
    EXPECT_EQ(calls(), std::vector<std::string>{});
  }
}

TEST_F(LaunchctlSystemdTest, AManagerThatRefusesIsReportedAndLeavesNoHalfLoadedJob) {
  struct Case {
    const char* refused;
    // Whether the unit file stays after the refused load.
    bool loaded;  // the unit stays in place
  };
  // When daemon-reload or enable is refused, the unit is removed; when start is refused, it stays
  // in place.
  for (const Case& c : {Case{"daemon-reload", false}, Case{"enable", false}, Case{"start", true}}) {
    SCOPED_TRACE(c.refused);
    const std::string refusal = root_ + "/fail-" + c.refused;
    // An empty file is enough, since the stub only tests for the file's existence.
    writeFile(refusal, "");
    JobSpec job = sleeperJob();
    ToolRun loaded = bootstrap(job);
    // Every refusal exits with 5 and passes systemctl's message on in one line.
    EXPECT_EQ(loaded.status, 5);
    EXPECT_EQ(oneLine(loaded), "one line");
    EXPECT_NE(loaded.err.find("refused"), std::string::npos) << loaded.err;
    EXPECT_EQ(fs::exists(unitPath(job.label)), c.loaded);
    // No wants link is left, whichever step was refused.
    EXPECT_EQ(fs::exists(unitFolder() + "/default.target.wants/" + job.label + ".service"), false);
    fs::remove(refusal);
    // The unit left by a refused start is still loaded and boots out with 0; otherwise the label
    // is not loaded.
    EXPECT_EQ(launchctl({"bootout", service(job.label)}).status, c.loaded ? 0 : kNotLoaded);
    // Called only to clear the log before the next case.
    calls();
  }
}

TEST_F(LaunchctlSystemdTest, AJobUnderTheSupervisorIsStoppedBeforeItsUnitStarts) {
  JobSpec job = sleeperJob();
  setEnv("MW_LAUNCHCTL_BACKEND", "supervisor");
  ASSERT_EQ(bootstrap(job).status, 0);
  pid_t program = waitForStart(pidFile(job.label), 1);
  ASSERT_GT(program, 0);
  pid_t supervisor = processStat(program)->parent;

  setEnv("MW_LAUNCHCTL_BACKEND", "systemd");
  // The stub notes if the supervisor's program is still alive at the moment systemctl start is
  // called.
  setEnv("WATCH_PID", std::to_string(program));
  ToolRun loaded = bootstrap(job);
  EXPECT_EQ(loaded.status, 0) << loaded.err;
  std::vector<std::string> made = calls();
  // No marker: the supervisor's job was stopped before the unit was started.
  EXPECT_EQ(std::find(made.begin(), made.end(), "watched process alive"), made.end());
  EXPECT_FALSE(isAlive(program));
  EXPECT_FALSE(isAlive(supervisor));
  // The supervisor's record and its autostart entry are both gone.
  EXPECT_EQ(jobFiles(stateFolder()), std::vector<std::string>{});
  EXPECT_FALSE(fs::exists(autostartEntry(job.label)));
  EXPECT_EQ(launchctl({"bootout", service(job.label)}).status, 0);

  // One truth: a job only the supervisor runs is found and stopped all the same.
  setEnv("MW_LAUNCHCTL_BACKEND", "supervisor");
  ASSERT_EQ(bootstrap(job).status, 0);
  program = waitForStart(pidFile(job.label), 2);
  setEnv("MW_LAUNCHCTL_BACKEND", "systemd");
  // Clears the log so the check below sees only calls made by print and bootout.
  calls();
  ToolRun shown = launchctl({"print", service(job.label)});
  EXPECT_NE(shown.out.find("backend = built-in supervisor\n"), std::string::npos) << shown.out;
  ToolRun stopped = launchctl({"bootout", service(job.label)});
  EXPECT_EQ(stopped.status, 0) << stopped.err;
  EXPECT_FALSE(isAlive(program));
  // A job run by the supervisor is shown and booted out without a single systemctl call.
  EXPECT_EQ(calls(), std::vector<std::string>{});
}

TEST_F(LaunchctlSystemdTest, ALabelThatNoUnitNameCanHoldIsEscaped) {
  // A space and an @ cannot stand in a unit name as they are.
  JobSpec job = sleeperJob("test marlwick@job");
  ASSERT_EQ(bootstrap(job).status, 0);
  // The expected unit name writes the space and the @ as \x20 and \x40.
  const std::string unit = "test\\x20marlwick\\x40job.service";
  const std::string path = unitFolder() + "/" + unit;
  EXPECT_TRUE(fs::exists(path));
  EXPECT_EQ(calls(),
            (std::vector<std::string>{"--user daemon-reload", "--user enable --quiet " + unit,
                                      "--user start " + unit}));
  ToolRun checked = verify(path);
  EXPECT_EQ(checked.status, 0);
  EXPECT_EQ(checked.out + checked.err, "");
  EXPECT_EQ(launchctl({"bootout", service(job.label)}).status, 0);
  EXPECT_FALSE(fs::exists(path));
}

TEST_F(LaunchctlSystemdTest, WithoutTheUserManagersSocketTheSupervisorRunsTheJob) {
  // Unchosen, the backend is detected. This runtime folder has no manager's socket, so even
  // on a machine that runs systemd, with systemctl on PATH, the supervisor is used.
  setEnv("MW_LAUNCHCTL_BACKEND", std::nullopt);
  JobSpec job = sleeperJob();
  ASSERT_EQ(bootstrap(job).status, 0);
  EXPECT_TRUE(isAlive(waitForStart(pidFile(job.label), 1)));
  ToolRun shown = launchctl({"print", service(job.label)});
  EXPECT_NE(shown.out.find("backend = built-in supervisor\n"), std::string::npos) << shown.out;
  // No systemctl call and no unit file: the supervisor alone runs the job.
  EXPECT_EQ(calls(), std::vector<std::string>{});
  EXPECT_FALSE(fs::exists(unitPath(job.label)));
}

TEST_F(LaunchctlSystemdTest, AnUnknownBackendIsAUsageError) {
  // A value that is neither "supervisor" nor "systemd".
  setEnv("MW_LAUNCHCTL_BACKEND", "launchd");
  ToolRun run = launchctl({"print", service("test.marlwick.job")});
  EXPECT_EQ(run.status, kUsage);
  // The message names the variable so the user can find what to change.
  EXPECT_NE(run.err.find("MW_LAUNCHCTL_BACKEND"), std::string::npos) << run.err;
}

}  // namespace
