// The built program's command line: its own options and GTK's are accepted, anything else is
// refused with the usage text on standard error and the exit status of a usage error.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "desktop_support.h"
#include "program_harness.h"

extern char** environ;

namespace mw {
namespace {

using namespace std::chrono_literals;

struct Outcome {
  int status = -1;  // the exit status, or -1 when it did not exit by itself
  std::string out;
  std::string err;
};

// Runs the built program with `arguments`, spinning this process's main loop meanwhile (a
// running program in this process answers a second launch through it).
Outcome runProgram(const std::vector<std::string>& arguments) {
  const std::string exe = test::builtProgram("bin/marlwick-studio").string();
  const auto outFile = test::desktopHome() / "command-line.out";
  const auto errFile = test::desktopHome() / "command-line.err";
  std::vector<char*> argv = {const_cast<char*>(exe.c_str())};
  for (const auto& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  posix_spawn_file_actions_addopen(&files, 1, outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&files, 2, errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = 0;
  Outcome run;
  const int spawned = posix_spawn(&pid, exe.c_str(), &files, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&files);
  if (spawned != 0) return run;
  int status = 0;
  if (!test::spinUntil([&] { return waitpid(pid, &status, WNOHANG) == pid; }, 30s)) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return run;
  }
  if (WIFEXITED(status)) run.status = WEXITSTATUS(status);
  run.out = test::readFile(outFile).value_or("");
  run.err = test::readFile(errFile).value_or("");
  return run;
}

TEST(CommandLine, UnknownOptionsAndArgumentsAreRefusedWithTheUsage) {
  for (const std::vector<std::string>& arguments : std::vector<std::vector<std::string>>{
           {"--bogus"},
           {"-x"},
           {"--mw-ensemble", "--mw-ensembl"},
           {"somewhere.html"},
           {"--display"},  // GTK's own option, without the display it needs
       }) {
    SCOPED_TRACE(arguments.back());
    const Outcome run = runProgram(arguments);
    EXPECT_EQ(run.status, 64);
    EXPECT_EQ(run.out, "");
    EXPECT_NE(run.err.find("Usage: marlwick-studio"), std::string::npos) << run.err;
    if (arguments.back() != "--display") {
      EXPECT_NE(run.err.find("'" + arguments.back() + "'"), std::string::npos) << run.err;
    }
  }
}

// GTK's options and the program's own are taken: with the program already running here, the
// second launch hands over to it and ends well.
TEST(CommandLine, GtksOptionsAndTheProgramsOwnAreAccepted) {
  test::resetProgramState();
  test::turnTheIntroOff();
  test::InProcessProgram program;
  program.launch();
  ASSERT_NE(program.window(), nullptr);
  // GTK's own option names the X display; on Wayland there is none to name.
  const char* x11 = std::getenv("DISPLAY");
  const std::string display = x11 ? x11 : "";
  std::vector<std::vector<std::string>> runs = {{"--mw-ensemble"}};
  if (x11) {
    runs.push_back({"--display=" + display});
    runs.push_back({"--display", display, "--mw-ensemble"});
  }
  for (const std::vector<std::string>& arguments : runs) {
    SCOPED_TRACE(arguments.front());
    const Outcome run = runProgram(arguments);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err.find("Usage"), std::string::npos) << run.err;
  }
  EXPECT_EQ(runProgram({"--help"}).out.rfind("Usage: marlwick-studio", 0), 0u);
  EXPECT_EQ(runProgram({"--version"}).out, "marlwick-studio " MW_VERSION "\n");
}

}  // namespace
}  // namespace mw
