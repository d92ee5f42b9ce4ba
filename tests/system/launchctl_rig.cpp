/*
 * Test helpers for running the launchctl tool as a real child process and watching what it starts.
 * runProgram spawns a program with an exact environment, gathers both output streams until they
 * close or thirty seconds pass, and turns the wait status into one number. The property-list
 * builders escape their values through xmlEscaped. The fixture makes a temporary root holding a
 * home, a runtime folder and a job folder, and keeps the tool's environment in env_. bootstrap
 * records labels so that TearDown can boot them out before it kills leftover processes and deletes
 * the root.
 */
#include "system/launchctl_rig.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/process_support.h"

// SetUp copies this process's environment from here into env_.
extern char** environ;

namespace launchctl_rig {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using mw::test::isAlive;
using mw::test::readFile;
using mw::test::waitUntil;

// MW_BINARY_DIR joins the literal at compile time, so the path is fixed by the build tree.
std::string toolPath() { return MW_BINARY_DIR "/libexec/marlwick-studio/launchctl"; }

void writeFile(const std::string& path, const std::string& text) {
  // The stream is a temporary that truncates the file, and a failed open or write goes unreported.
  std::ofstream(path, std::ios::binary) << text;
}

// An unreadable or missing stat file reads as empty, has no ')', and yields nullopt.
std::optional<ProcessStat> processStat(pid_t pid) {
  std::string text = readFile("/proc/" + std::to_string(pid) + "/stat").value_or("");
  // The search takes the last ')' because the command name in parentheses may itself hold spaces
  // or ')'. For "42 (a b) S 1 42 42 ..." this gives state 'S', parent 1, group 42 and session 42.
  std::size_t close = text.rfind(')');
  if (close == std::string::npos) {
    return std::nullopt;
  }
  ProcessStat stat;
  std::istringstream fields(text.substr(close + 1));
  fields >> stat.state >> stat.parent >> stat.group >> stat.session;
  return stat;
}

std::vector<pid_t> liveMembersOfGroup(pid_t group) {
  std::vector<pid_t> members;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    // Only all-digit names are processes; entries such as "self" are skipped.
    if (!std::all_of(name.begin(), name.end(), ::isdigit)) {
      continue;
    }
    pid_t pid = static_cast<pid_t>(std::stol(name));
    // A process that exits between the listing and this read gives nullopt and is left out.
    std::optional<ProcessStat> stat = processStat(pid);
    if (stat && stat->group == group && isAlive(pid)) {
      members.push_back(pid);
    }
  }
  return members;
}

ToolRun runProgram(const std::string& program, const std::vector<std::string>& args,
                   const std::vector<std::string>& env, const std::string& folder) {
  ToolRun run;
  int out[2], err[2];
  // O_CLOEXEC keeps the parent's pipe ends out of the child. The dup2 onto descriptors 1 and 2
  // leaves those copies open across exec.
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
    return run;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Standard input is /dev/null, so the program can never wait on the test's terminal.
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
  if (!folder.empty()) {
    posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
  }
  std::vector<std::string> argStrings{program};
  argStrings.insert(argStrings.end(), args.begin(), args.end());
  std::vector<char*> argv, envp;
  for (const std::string& arg : argStrings) {
    // posix_spawn does not write through these pointers, and argStrings must outlive argv.
    argv.push_back(const_cast<char*>(arg.c_str()));
  }
  argv.push_back(nullptr);
  for (const std::string& entry : env) {
    envp.push_back(const_cast<char*>(entry.c_str()));
  }
  envp.push_back(nullptr);
  pid_t pid = 0;
  // There is no PATH search, so `program` must be a path. posix_spawn returns its error number
  // instead of setting errno.
  int spawned = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  ::close(err[1]);
  // The write ends were closed above, so end-of-file arrives only when the child and everything
  // that inherited its streams have let go.
  if (spawned != 0) {
    ADD_FAILURE() << "cannot run " << program << ": " << std::strerror(spawned);
    ::close(out[0]);
    ::close(err[0]);
    return run;
  }

  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* sinks[2] = {&run.out, &run.err};
  int open = 2;
  auto deadline = Clock::now() + 30s;
  // The 100 ms poll timeout lets the loop recheck the overall deadline even when nothing is
  // written.
  while (open > 0 && Clock::now() < deadline) {
    if (::poll(fds, 2, 100) <= 0) {
      continue;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd >= 0 && fds[i].revents != 0) {
        char buffer[4096];
        // A hung-up writer shows in revents, and the read then returns 0. Any error other than
        // EINTR also retires that stream.
        ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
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
  // A stream still open here means some process kept a write end. The program is killed so the
  // waitpid below cannot block forever.
  if (open > 0) {
    ADD_FAILURE() << program << "'s output stayed open (a leaked descriptor?)";
    ::kill(pid, SIGKILL);
    for (pollfd& entry : fds) {
      if (entry.fd >= 0) {
        ::close(entry.fd);
      }
    }
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // This follows the shell convention: a normal exit gives its code, and death by SIGKILL gives
  // 128 + 9 = 137.
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return run;
}

std::string oneLine(const ToolRun& run) {
  // The single newline must be the last byte and the text longer than one byte. So "abc\n" counts,
  // while "\n", "" and "a\nb\n" do not.
  return std::count(run.err.begin(), run.err.end(), '\n') == 1 && run.err.size() > 1 &&
                 run.err.back() == '\n'
             ? "one line"
             : "stderr: [" + run.err + "]";
}

// Only &, < and > are escaped, since every value lands in element text, never in an attribute.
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

std::string agentPlist(const std::string& label, const std::string& python,
                       const std::string& studioDir) {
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
    // Lines are joined with "\n" between them, which leaves no final line feed.
    text += (text.empty() ? "" : "\n") + line;
  }
  return text;
}

// Unlike agentPlist, this writes no DOCTYPE and ends with a line feed. RunAtLoad and KeepAlive are
// always written.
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
  // Empty values leave their key out entirely, since the lambda appends to `text` by reference.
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

ToolRun runReadmeLines(const std::vector<std::string>& lines, const std::vector<std::string>& env) {
  const std::string readme = readFile(MW_SOURCE_DIR "/README.md").value_or("");
  std::string script;
  for (const std::string& line : lines) {
    // A line must stand between two line feeds, so the README's very first line never matches. A
    // missing line is recorded as a failure but still runs.
    EXPECT_NE(readme.find("\n" + line + "\n"), std::string::npos) << "not in the README: " << line;
    script += line + "\n";
  }
  return runProgram("/bin/sh", {"-c", script}, env);
}

// ---- the fixture -----------------------------------------------------------------------------

void LaunchctlTest::SetUp() {
  // mkdtemp rewrites the X's in place, which is why the pattern is a writable array.
  char pattern[] = "/tmp/mw-launchctl-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr) << std::strerror(errno);
  root_ = pattern;
  runtime_ = root_ + "/runtime";
  work_ = root_ + "/job";
  ASSERT_EQ(::mkdir(runtime_.c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(work_.c_str(), 0755), 0);
  // env_ starts as the test's own environment, and setEnv then replaces single entries.
  for (char** entry = environ; *entry != nullptr; ++entry) {
    env_.emplace_back(*entry);
  }
  setEnv("HOME", home());
  setEnv("MW_LAUNCHCTL_THROTTLE", "0.5");
  setEnv("XDG_RUNTIME_DIR", runtime_);
  // Never the real user manager, whatever this machine runs.
  setEnv("MW_LAUNCHCTL_BACKEND", "supervisor");
  // With these unset, the tool derives its folders from the private HOME, which is where
  // stateFolder() points.
  for (const char* name : {"XDG_CONFIG_HOME", "XDG_STATE_HOME"}) {
    setEnv(name, std::nullopt);
  }
}

void LaunchctlTest::setEnv(const std::string& name, const std::optional<std::string>& value) {
  // The match is "name=", so removing HOME leaves HOMEPATH alone. It removes every duplicate too.
  env_.erase(std::remove_if(env_.begin(), env_.end(),
                            [&](const std::string& e) { return e.starts_with(name + "="); }),
             env_.end());
  if (value) {
    env_.push_back(name + "=" + *value);
  }
}

void LaunchctlTest::TearDown() {
  // Each remembered label is booted out, and the results are ignored. Processes still running from
  // the root are then killed before the folder goes.
  for (const std::string& label : labels_) {
    runProgram(toolPath(), {"bootout", service(label)}, env_);
  }
  mw::test::killProcessesOf(root_);
  std::error_code error;
  // The error_code form keeps a failed removal from throwing out of TearDown.
  fs::remove_all(root_, error);
}

ToolRun LaunchctlTest::launchctl(const std::vector<std::string>& args) {
  return runProgram(toolPath(), args, env_);
}

// For uid 1000 this gives "gui/1000".
std::string LaunchctlTest::domain() { return "gui/" + std::to_string(::getuid()); }

std::string LaunchctlTest::service(const std::string& label) { return domain() + "/" + label; }

std::string LaunchctlTest::autostartEntry(const std::string& label) const {
  return home() + "/.config/autostart/launchctl-" + label + ".desktop";
}

JobSpec LaunchctlTest::sleeperJob(const std::string& label) const {
  JobSpec job;
  job.label = label;
  // "sh" becomes $0 of the script, and the pid file becomes $1.
  job.arguments = {"/bin/sh", "-c", kSleeper, "sh", pidFile(label)};
  job.workingDirectory = work_;
  job.standardOutPath = work_ + "/" + label + ".out";
  job.standardErrorPath = work_ + "/" + label + ".err";
  return job;
}

std::string LaunchctlTest::writePlist(const std::string& name, const std::string& text) const {
  std::string path = root_ + "/" + name;
  writeFile(path, text);
  return path;
}

ToolRun LaunchctlTest::bootstrap(const std::string& plistPath, const std::string& label) {
  // The label is recorded before the run, so even a failed bootstrap is booted out in TearDown.
  labels_.insert(label);
  return launchctl({"bootstrap", domain(), plistPath});
}

ToolRun LaunchctlTest::bootstrap(const JobSpec& job) {
  return bootstrap(writePlist(job.label + ".plist", jobPlist(job)), job.label);
}

LaunchctlTest::Running LaunchctlTest::load(const JobSpec& job) {
  ToolRun loaded = bootstrap(job);
  if (loaded.status != 0) {
    ADD_FAILURE() << "bootstrap " << job.label << ": " << loaded.status << " " << loaded.err;
    return {};
  }
  pid_t program = waitForStart(pidFile(job.label), 1);
  // The program's parent, read after the first start, is taken as its supervisor. A program
  // already gone yields zeros.
  std::optional<ProcessStat> stat = program > 0 ? processStat(program) : std::nullopt;
  return stat ? Running{program, stat->parent} : Running{};
}

std::vector<pid_t> LaunchctlTest::starts(const std::string& file) const {
  std::vector<pid_t> pids;
  std::istringstream lines(readFile(file).value_or(""));
  // Reading stops at the first token that is not a number. A missing file gives no starts.
  for (long pid; lines >> pid;) {
    pids.push_back(static_cast<pid_t>(pid));
  }
  return pids;
}

pid_t LaunchctlTest::waitForStart(const std::string& file, std::size_t n) const {
  if (!waitUntil([&] { return starts(file).size() >= n; })) {
    ADD_FAILURE() << "start " << n << " never happened (" << starts(file).size() << " so far)";
    return 0;
  }
  // `n` counts from 1, and n of 0 would index before the start.
  return starts(file)[n - 1];
}

pid_t LaunchctlTest::killSupervisor(pid_t program, bool programToo) const {
  std::optional<ProcessStat> stat = program > 0 ? processStat(program) : std::nullopt;
  if (!stat) {
    ADD_FAILURE() << "no program " << program;
    return 0;
  }
  // The parent is read before any kill, while the program is still that supervisor's child.
  pid_t supervisor = stat->parent;
  ::kill(supervisor, SIGKILL);
  if (programToo) {
    ::kill(program, SIGKILL);
  }
  if (!waitUntil([&] { return !isAlive(supervisor) && (!programToo || !isAlive(program)); })) {
    ADD_FAILURE() << "the supervisor " << supervisor << " did not die";
    return 0;
  }
  return supervisor;
}

std::vector<std::string> LaunchctlTest::jobFiles(const std::string& folder) const {
  std::vector<std::string> names;
  std::error_code error;
  // With the error_code form, a missing folder yields an empty list. Names come in directory
  // order, unsorted.
  for (const auto& entry : fs::directory_iterator(folder, error)) {
    if (entry.path().filename() != ".lock") {
      names.push_back(entry.path().filename().string());
    }
  }
  return names;
}

}  // namespace launchctl_rig
