/*
 * Starts a program straight from an argument vector with posix_spawn, no shell, with standard
 * output and error opened on /dev/null. It then waits for the program and folds the wait status
 * into one number.
 */
#include "platform/posix/process_runner.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>

extern char** environ;

namespace mw::posix {

int SpawnProcessRunner::run(const std::string& program, const std::vector<std::string>& arguments) {
  // argv[0] is the program path. The strings live in argv_storage so that the char pointers taken
  // from them stay valid until the spawn.
  std::vector<std::string> argv_storage;
  argv_storage.reserve(arguments.size() + 1);
  argv_storage.push_back(program);
  argv_storage.insert(argv_storage.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (auto& a : argv_storage) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return 127;  // could not be started; callers only need a failure status

  int status = 0;
  // A wait cut short by a signal is retried; any other failure reports 127.
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return 127;
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // A program killed by a signal gives 128 plus its number, e.g. SIGKILL (9) gives 137.
  return 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

}  // namespace mw::posix
