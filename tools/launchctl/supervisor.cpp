#include "launchctl/supervisor.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>
#include <vector>

#include "launchctl/fd.h"
#include "launchctl/process.h"
#include "launchctl/state.h"

extern char** environ;

namespace launchctl {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::chrono::seconds kDefaultThrottle{10};
constexpr std::chrono::seconds kReadyTimeout{10};
constexpr char kReady = 'R';

sigset_t supervisorSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (int signal : {SIGTERM, SIGINT, SIGUSR1, SIGCHLD}) {
    sigaddset(&set, signal);
  }
  return set;
}

void closeRange(unsigned int first, unsigned int last) {
  if (::close_range(first, last, 0) == 0 || errno != ENOSYS) {
    return;
  }
  // Kernels before 5.9 have no close_range.
  long limit = ::sysconf(_SC_OPEN_MAX);
  unsigned int end = limit > 0 ? static_cast<unsigned int>(limit) : 1024;
  for (unsigned int fd = first; fd <= last && fd < end; ++fd) {
    ::close(static_cast<int>(fd));
  }
}

// Closes every descriptor from 3 up except those in `keep`.
void closeInheritedDescriptors(std::vector<int> keep) {
  std::sort(keep.begin(), keep.end());
  unsigned int from = 3;
  for (int fd : keep) {
    if (fd >= static_cast<int>(from)) {
      if (static_cast<unsigned int>(fd) > from) {
        closeRange(from, static_cast<unsigned int>(fd) - 1);
      }
      from = static_cast<unsigned int>(fd) + 1;
    }
  }
  closeRange(from, ~0U);
}

void appendLine(const std::string& path, const std::string& line) {
  if (path.empty()) {
    return;
  }
  Fd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
  if (fd) {
    [[maybe_unused]] ssize_t written = ::write(fd.get(), line.data(), line.size());
  }
}

// Starts the program in a process group of its own, so that stopping it reaches everything it
// started, with the signal mask and dispositions a freshly started program expects.
std::optional<pid_t> spawnProgram(const Job& job, int& error) {
  auto orNull = [](const std::string& path) { return path.empty() ? "/dev/null" : path.c_str(); };
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, orNull(job.standardOutPath),
                                   O_WRONLY | O_APPEND | O_CREAT, 0644);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, orNull(job.standardErrorPath),
                                   O_WRONLY | O_APPEND | O_CREAT, 0644);
  if (!job.workingDirectory.empty()) {
    posix_spawn_file_actions_addchdir_np(&actions, job.workingDirectory.c_str());
  }

  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  posix_spawnattr_setpgroup(&attributes, 0);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &all);

  std::vector<char*> argv;
  for (const std::string& argument : job.programArguments) {
    argv.push_back(const_cast<char*>(argument.c_str()));
  }
  argv.push_back(nullptr);

  pid_t pid = 0;
  error = ::posix_spawnp(&pid, argv[0], &actions, &attributes, argv.data(), environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0) {
    return std::nullopt;
  }
  return pid;
}

class Supervisor {
 public:
  Supervisor(Job job, const std::string& plistPath, std::string folder, int lockFd, int signals)
      : job_(std::move(job)),
        folder_(std::move(folder)),
        lockFd_(lockFd),
        signals_(signals),
        throttle_(restartThrottle()) {
    record_.label = job_.label;
    record_.plistPath = plistPath;
    record_.supervisorPid = ::getpid();
  }

  // Runs until the job is booted out.
  void run(int readyFd) {
    if (job_.runAtLoad) {
      start();
    }
    writeRecord(folder_, record_);
    [[maybe_unused]] ssize_t written = ::write(readyFd, &kReady, 1);
    ::close(readyFd);

    while (!(stopping_ && child_ == 0)) {
      pollfd entry{signals_, POLLIN, 0};
      int ready = ::poll(&entry, 1, timeoutMilliseconds());
      if (ready > 0) {
        readSignals();
      }
      onDeadlines();
    }
    reapLeftovers();
    removeJobFiles(folder_, job_.label, lockFd_);
  }

 private:
  int timeoutMilliseconds() const {
    std::optional<Clock::time_point> next;
    for (const auto& deadline : {killAt_, restartAt_}) {
      if (deadline && (!next || *deadline < *next)) {
        next = deadline;
      }
    }
    if (!next) {
      return -1;
    }
    auto wait = std::chrono::ceil<std::chrono::milliseconds>(*next - Clock::now());
    return static_cast<int>(std::clamp<long long>(wait.count(), 0, 60'000));
  }

  void readSignals() {
    signalfd_siginfo info{};
    while (::read(signals_, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
      switch (info.ssi_signo) {
        case SIGTERM:
        case SIGINT:
          requestStop();
          break;
        case SIGUSR1:
          requestKickstart();
          break;
        default:
          break;
      }
    }
    // SIGCHLD deliveries coalesce, so reap whatever has ended whichever signal woke us.
    reap();
  }

  void requestStop() {
    if (stopping_) {
      return;
    }
    stopping_ = true;
    kickstart_ = false;
    restartAt_.reset();
    if (child_ != 0) {
      terminateProgram();
    }
  }

  // Like launchd's "kickstart -k": the restart is not subject to the throttle.
  void requestKickstart() {
    if (stopping_) {
      return;
    }
    if (child_ != 0) {
      kickstart_ = true;
      if (!killAt_) {
        terminateProgram();
      }
      return;
    }
    restartAt_.reset();
    start();
    writeRecord(folder_, record_);
  }

  void terminateProgram() {
    signalProgram(SIGTERM);
    killAt_ = Clock::now() + kGracePeriod;
  }

  void signalProgram(int signal) {
    if (::kill(-child_, signal) != 0) {
      ::kill(child_, signal);
    }
  }

  void reap() {
    int status = 0;
    for (pid_t pid; (pid = ::waitpid(-1, &status, WNOHANG)) > 0;) {
      // As a child subreaper we also collect the job's orphaned descendants; only the program
      // itself matters for restarting.
      if (pid == child_) {
        programEnded();
      }
    }
  }

  void programEnded() {
    pid_t group = child_;
    lastGroup_ = group;
    child_ = 0;
    killAt_.reset();
    // As launchd does, whatever the program left behind in its group goes with it, so a
    // restarted program does not find its predecessor's helpers holding its resources.
    ::kill(-group, SIGKILL);
    record_.programPid = 0;
    record_.programTicks = 0;
    if (stopping_) {
      return;
    }
    if (kickstart_) {
      kickstart_ = false;
      start();
    } else if (job_.keepAlive) {
      restartAt_ = std::max(Clock::now(), lastStart_ + throttle_);
    }
    writeRecord(folder_, record_);
  }

  // The program's group was sent SIGKILL when the program ended. Its members are being
  // reparented to us as they die; collect them before exiting, within reason, so that none is
  // left as a zombie for an init that may not reap.
  void reapLeftovers() {
    if (lastGroup_ == 0) {
      return;
    }
    auto deadline = Clock::now() + std::chrono::seconds(1);
    for (;;) {
      while (::waitpid(-1, nullptr, WNOHANG) > 0) {
      }
      if (::kill(-lastGroup_, 0) != 0 || Clock::now() >= deadline) {
        return;
      }
      ::usleep(10'000);
    }
  }

  void onDeadlines() {
    Clock::time_point now = Clock::now();
    if (killAt_ && now >= *killAt_) {
      killAt_.reset();
      if (child_ != 0) {
        signalProgram(SIGKILL);
      }
    }
    if (restartAt_ && now >= *restartAt_) {
      restartAt_.reset();
      if (child_ == 0 && !stopping_) {
        start();
        writeRecord(folder_, record_);
      }
    }
  }

  void start() {
    lastStart_ = Clock::now();
    ++record_.starts;
    int error = 0;
    std::optional<pid_t> pid = spawnProgram(job_, error);
    if (!pid) {
      // Without a terminal, the job's error log is the one place its owner will look.
      appendLine(job_.standardErrorPath, "launchctl: " + job_.label + ": cannot start " +
                                             job_.programArguments.front() + ": " +
                                             std::strerror(error) + "\n");
      if (job_.keepAlive) {
        restartAt_ = lastStart_ + throttle_;
      }
      return;
    }
    child_ = *pid;
    record_.programPid = *pid;
    record_.programTicks = processStartTicks(*pid).value_or(0);
    record_.programStarted = static_cast<long long>(std::time(nullptr));
  }

  Job job_;
  std::string folder_;
  int lockFd_;
  int signals_;
  Clock::duration throttle_;
  Record record_;

  pid_t child_ = 0;
  pid_t lastGroup_ = 0;
  Clock::time_point lastStart_{};
  bool stopping_ = false;
  bool kickstart_ = false;
  std::optional<Clock::time_point> killAt_;
  std::optional<Clock::time_point> restartAt_;
};

// Runs in the detached grandchild of the bootstrap command; never returns.
[[noreturn]] void runSupervisor(const Job& job, const std::string& plistPath,
                                const std::string& folder, int lockFd, int readyFd) {
  // Whatever the caller had blocked or ignored must not leak into the supervisor: an ignored
  // SIGTERM would never reach the signalfd.
  sigset_t handled = supervisorSignals();
  ::sigprocmask(SIG_SETMASK, &handled, nullptr);
  for (int signal : {SIGTERM, SIGINT, SIGUSR1, SIGCHLD}) {
    ::signal(signal, SIG_DFL);
  }
  ::signal(SIGHUP, SIG_IGN);
  ::signal(SIGPIPE, SIG_IGN);

  // launchd's default for agents; it also gives the logs their 0644.
  ::umask(022);
  if (::chdir("/") != 0) {
    ::_exit(1);
  }
  int null = ::open("/dev/null", O_RDWR);
  if (null < 0) {
    ::_exit(1);
  }
  for (int stream : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
    ::dup2(null, stream);
  }
  // The caller's pipes and files stay with the caller: a program that runs the bootstrap
  // command and reads its output must see end-of-file when the command exits.
  closeInheritedDescriptors({lockFd, readyFd});

  // Descendants that the program orphans are reparented here and reaped, not left as zombies.
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);

  int signals = ::signalfd(-1, &handled, SFD_NONBLOCK | SFD_CLOEXEC);
  if (signals < 0) {
    ::_exit(1);
  }
  Supervisor(job, plistPath, folder, lockFd, signals).run(readyFd);
  ::_exit(0);
}

bool waitForReady(int readFd) {
  auto deadline = Clock::now() + kReadyTimeout;
  for (;;) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      return false;
    }
    pollfd entry{readFd, POLLIN, 0};
    int ready = ::poll(&entry, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) {
      continue;
    }
    if (ready <= 0) {
      return false;
    }
    char byte = 0;
    ssize_t n = ::read(readFd, &byte, 1);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    return n == 1 && byte == kReady;
  }
}

}  // namespace

Clock::duration restartThrottle() {
  const char* text = std::getenv(kThrottleVariable);
  if (text != nullptr && text[0] != '\0') {
    char* end = nullptr;
    double seconds = std::strtod(text, &end);
    if (*end == '\0' && std::isfinite(seconds) && seconds > 0 && seconds <= 86400) {
      return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    }
  }
  return kDefaultThrottle;
}

bool startSupervisor(const Job& job, const std::string& plistPath, const std::string& folder,
                     int lockFd, std::string& error) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) {
    error = std::string("pipe: ") + std::strerror(errno);
    return false;
  }
  Fd readEnd(ends[0]);
  Fd writeEnd(ends[1]);

  // Double fork: the intermediate child starts a new session and exits at once, so the
  // supervisor is no session leader, has no controlling terminal, and is reparented away from
  // the caller, which may exit (the application quits, the service keeps running).
  pid_t intermediate = ::fork();
  if (intermediate < 0) {
    error = std::string("fork: ") + std::strerror(errno);
    return false;
  }
  if (intermediate == 0) {
    ::setsid();
    pid_t supervisor = ::fork();
    if (supervisor == 0) {
      runSupervisor(job, plistPath, folder, lockFd, writeEnd.get());
    }
    ::_exit(supervisor < 0 ? 1 : 0);
  }
  writeEnd.reset();
  int status = 0;
  while (::waitpid(intermediate, &status, 0) < 0 && errno == EINTR) {
  }
  if (!waitForReady(readEnd.get())) {
    error = "the job's supervisor did not start";
    return false;
  }
  return true;
}

}  // namespace launchctl
