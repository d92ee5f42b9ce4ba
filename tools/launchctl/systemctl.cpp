/*
 * Runs systemctl --user as a child process and decides whether a user service manager can be
 * reached. runSystemctl spawns it with standard output and standard error on close-on-exec pipes.
 * It drains both with poll until each reaches end of file or a one-minute deadline passes, then
 * reaps the child and turns its wait status into the SystemctlRun fields. describeFailure turns
 * such a run into a one-line message. userManagerReachable checks the system, PATH and the
 * manager's private socket, and may set XDG_RUNTIME_DIR so later systemctl runs find the manager.
 */
#include "launchctl/systemctl.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "launchctl/fd.h"

extern char** environ;

namespace launchctl {

namespace {

using Clock = std::chrono::steady_clock;

// The whole run, from the spawn until both pipes close, must fit in this time; after it,
// runSystemctl kills the child.
constexpr auto kRunTimeout = std::chrono::seconds(60);

// Only a socket owned by the current user passes; a stat failure, another file type or another
// owner gives false. stat follows symbolic links.
bool isOwnedSocket(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISSOCK(info.st_mode) && info.st_uid == ::getuid();
}

bool isFolder(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// Splits PATH at each colon and tests folder/program for execute permission. Empty entries are
// skipped, and an unset PATH finds nothing.
bool onPath(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::string folders = path != nullptr ? path : "";
  // Allowing start to equal the size lets a trailing colon yield one last empty entry, which is
  // skipped. For "/bin:", "/bin" is tried, then start is 5, the entry is "", find returns npos and
  // the loop breaks.
  for (std::size_t start = 0; start <= folders.size();) {
    std::size_t end = folders.find(':', start);
    std::string folder = folders.substr(start, end == std::string::npos ? end : end - start);
    if (!folder.empty() && ::access((folder + "/" + program).c_str(), X_OK) == 0) {
      return true;
    }
    if (end == std::string::npos) {
      break;
    }
    start = end + 1;
  }
  return false;
}

}  // namespace

SystemctlRun runSystemctl(const std::vector<std::string>& args) {
  SystemctlRun run;
  int out[2], err[2];
  // Both pipes are close-on-exec, so the child keeps only the copies that dup2 puts on descriptors
  // 1 and 2, which do not carry the flag.
  if (::pipe2(out, O_CLOEXEC) != 0) {
    run.err = std::string("pipe: ") + std::strerror(errno);
    return run;
  }
  Fd outRead(out[0]), outWrite(out[1]);
  if (::pipe2(err, O_CLOEXEC) != 0) {
    run.err = std::string("pipe: ") + std::strerror(errno);
    return run;
  }
  Fd errRead(err[0]), errWrite(err[1]);

  std::vector<std::string> words = {"systemctl", "--user"};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // argv points into `words`, so `words` must not change until the spawn is done.
  for (std::string& word : words) {
    argv.push_back(word.data());
  }
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, outWrite.get(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, errWrite.get(), STDERR_FILENO);
  pid_t pid = 0;
  // posix_spawnp returns an error number instead of setting errno, which is why strerror is given
  // `spawned`.
  int spawned = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent's write ends must close here; while the parent still holds a writer, the reads
  // below would never see end of file.
  outWrite.reset();
  errWrite.reset();
  if (spawned != 0) {
    run.err = std::string("cannot run systemctl: ") + std::strerror(spawned);
    return run;
  }

  pollfd fds[2] = {{outRead.get(), POLLIN, 0}, {errRead.get(), POLLIN, 0}};
  std::string* sinks[2] = {&run.out, &run.err};
  int open = 2;
  auto deadline = Clock::now() + kRunTimeout;
  while (open > 0) {
    // Rounding up keeps a remainder under a millisecond from becoming a zero timeout: 0.4 ms left
    // becomes 1, and left only reaches 0 once the deadline has passed.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      break;
    }
    int ready = ::poll(fds, 2, static_cast<int>(left));
    // An interrupted poll is retried with a fresh timeout. Any other poll failure leaves streams
    // open, so the child is killed and reported as not finishing in time.
    if (ready < 0 && errno != EINTR) {
      break;
    }
    for (int i = 0; i < 2 && ready > 0; ++i) {
      // A closed stream gets fd -1, which poll skips and leaves with revents 0. A hang-up with no
      // data makes read return 0, which closes that stream.
      if (fds[i].fd < 0 || fds[i].revents == 0) {
        continue;
      }
      char buffer[4096];
      ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        fds[i].fd = -1;
        --open;
      }
    }
  }
  bool stopped = open > 0;
  if (stopped) {
    ::kill(pid, SIGKILL);
  }
  int status = 0;
  // The child is always reaped, retrying only on EINTR, also after SIGKILL.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // status stays -1 unless the child exited normally, so a timeout or a signal never reads as
  // success.
  if (stopped) {
    run.err = "systemctl did not finish in time";
  } else if (WIFEXITED(status)) {
    run.status = WEXITSTATUS(status);
  } else {
    run.err = "systemctl ended by signal " + std::to_string(WTERMSIG(status));
  }
  return run;
}

// For args {"start", "a.service"} and err "Failed.\nSee log", this gives "systemctl --user start
// a.service: Failed."; with no error text, it gives the exit status.
std::string describeFailure(const std::vector<std::string>& args, const SystemctlRun& run) {
  std::string command = "systemctl --user";
  for (const std::string& arg : args) {
    command += " " + arg;
  }
  std::string said = run.err.substr(0, run.err.find('\n'));
  if (said.empty()) {
    said = "exit status " + std::to_string(run.status);
  }
  return command + ": " + said;
}

bool userManagerReachable() {
  // sd_booted(): systemd is the system's manager. Without systemctl there is no talking to it.
  if (!isFolder("/run/systemd/system") || !onPath("systemctl")) {
    return false;
  }
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime != nullptr && runtime[0] == '/') {
    return isOwnedSocket(std::string(runtime) + "/systemd/private");
  }
  // This is reached when XDG_RUNTIME_DIR is unset or relative. When it is absolute, only that
  // folder is checked and the environment stays as it is. Here /run/user/UID is checked and, if
  // its socket is there, written over the variable.
  std::string folder = "/run/user/" + std::to_string(::getuid());
  if (!isOwnedSocket(folder + "/systemd/private")) {
    return false;
  }
  ::setenv("XDG_RUNTIME_DIR", folder.c_str(), 1);
  return true;
}

}  // namespace launchctl
