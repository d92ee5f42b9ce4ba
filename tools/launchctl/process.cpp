#include "launchctl/process.h"

#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace launchctl {

namespace {

constexpr std::chrono::milliseconds kPollInterval{20};

}  // namespace

std::optional<unsigned long long> processStartTicks(pid_t pid) {
  if (pid <= 0) {
    return std::nullopt;
  }
  std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(file, text)) {
    return std::nullopt;
  }
  // The command name in parentheses may hold spaces and parentheses, so fields are counted
  // from the last ")". What follows is field 3, the state; the start time is field 22.
  std::size_t close = text.rfind(')');
  if (close == std::string::npos) {
    return std::nullopt;
  }
  std::istringstream fields(text.substr(close + 1));
  std::string state;
  fields >> state;
  if (state == "Z" || state == "X" || state == "x") {
    return std::nullopt;
  }
  std::string skipped;
  for (int field = 4; field < 22; ++field) {
    fields >> skipped;
  }
  unsigned long long ticks = 0;
  if (!(fields >> ticks)) {
    return std::nullopt;
  }
  return ticks;
}

bool isSameProcess(pid_t pid, unsigned long long startTicks) {
  std::optional<unsigned long long> ticks = processStartTicks(pid);
  return ticks && *ticks == startTicks;
}

void stopOrphanedProgram(pid_t pid, unsigned long long startTicks) {
  if (startTicks == 0 || !isSameProcess(pid, startTicks)) {
    return;
  }
  // The supervisor started the program as the leader of its own group; whatever else is in
  // that group belongs to the job too.
  bool leader = ::getpgid(pid) == pid;
  auto signal = [&](int number) { ::kill(leader ? -pid : pid, number); };
  signal(SIGTERM);
  auto deadline = std::chrono::steady_clock::now() + kGracePeriod;
  while (isSameProcess(pid, startTicks)) {
    if (std::chrono::steady_clock::now() >= deadline) {
      signal(SIGKILL);
      return;
    }
    std::this_thread::sleep_for(kPollInterval);
  }
}

int openPidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  errno = ENOSYS;
  return -1;
#endif
}

bool sendThroughPidfd(int pidfd, pid_t pid, int signal) {
#ifdef SYS_pidfd_send_signal
  if (pidfd >= 0) {
    return ::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0) == 0;
  }
#else
  (void)pidfd;
#endif
  return ::kill(pid, signal) == 0;
}

}  // namespace launchctl
