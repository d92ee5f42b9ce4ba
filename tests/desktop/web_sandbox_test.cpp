// The web engine's process sandbox, seen from outside: the real web content processes of the
// program, their mount namespace and the files they can reach, and what the program says
// where the sandbox cannot be had.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "desktop_support.h"
#include "platform/gtk/web_process/free_memory.h"
#include "platform/gtk/web_sandbox.h"
#include "platform/plist/plist_bundle.h"
#include "program_harness.h"

namespace mw {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* kWebProcess = "WebKitWebProces";  // as /proc/<pid>/comm cuts it
constexpr const char* kSandboxOff = "web pages run without the web engine's sandbox";

std::string mountNamespace(pid_t pid) {
  std::error_code error;
  return fs::read_symlink("/proc/" + std::to_string(pid) + "/ns/mnt", error).string();
}

// A path as the process sees it, through its own root.
fs::path inside(pid_t pid, const fs::path& path) {
  return fs::path("/proc/" + std::to_string(pid) + "/root") / path.relative_path();
}

fs::path suiteSessionFile() {
  return test::desktopHome() / "Library/Application Support/Marlwick/suite-session";
}

std::size_t count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

TEST(DesktopSandbox, TheWebProcessHasAFileSystemOfItsOwnWithoutTheSuiteLogin) {
  if (const auto obstacle = gtk::sandboxObstacle())
    GTEST_SKIP() << "the web engine's sandbox cannot start here: " << *obstacle;
  test::shareLogin("secret-login");
  ASSERT_TRUE(fs::exists(suiteSessionFile()));
  const fs::path resources =
      plist::PlistBundle(plist::PlistBundle::rootOfRunningProgram()).resourceDirectory();
  ASSERT_TRUE(fs::exists(resources / "intro.html"));

  // The window with the intro above a page of the Studio's view.
  test::InProcessProgram program;
  program.buildWindow();
  program.controller().mainView().web().loadHTMLString("<p>Studio</p>");
  std::vector<pid_t> web;
  ASSERT_TRUE(test::spinUntil(
      [&] {
        web = test::descendantsNamed(::getpid(), kWebProcess);
        return !web.empty() && test::evaluate(program.mainWebView(), "1").has_value();
      },
      30s));

  for (const pid_t pid : web) {
    SCOPED_TRACE("web process " + std::to_string(pid));
    EXPECT_NE(mountNamespace(pid), "");
    EXPECT_NE(mountNamespace(pid), mountNamespace(::getpid()));
    // Neither the login, nor the folder it is in, nor the home's other files are there.
    EXPECT_FALSE(fs::exists(inside(pid, suiteSessionFile())));
    EXPECT_FALSE(fs::exists(inside(pid, suiteSessionFile().parent_path())));
    EXPECT_FALSE(fs::exists(inside(pid, test::desktopHome() / "Library")));
    // The intro's files are, and only to be read.
    EXPECT_TRUE(fs::is_regular_file(inside(pid, resources / "intro.html")));
    errno = 0;
    EXPECT_NE(::access(inside(pid, resources).c_str(), W_OK), 0);
    EXPECT_EQ(errno, EROFS);
    // The program's extension of the process was reachable in there, and is loaded.
    std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
    const std::string mapped((std::istreambuf_iterator<char>(maps)), {});
    EXPECT_NE(mapped.find(gtk::web_process::kExtensionFile), std::string::npos);
  }
}

// The engine's own switch, an environment variable, turns the sandbox off: the program leaves
// that to the engine and says so.
TEST(DesktopSandbox, WithTheEnginesOwnSwitchSetThePagesRunUnsandboxedAndTheProgramSaysSo) {
  ASSERT_EQ(::setenv(gtk::kSandboxEscapeVariable, "1", 1), 0);
  testing::internal::CaptureStderr();
  std::optional<test::InProcessProgram> program;
  program.emplace();
  const std::string said = testing::internal::GetCapturedStderr();
  EXPECT_EQ(count(said, kSandboxOff), 1u) << said;
  EXPECT_NE(said.find(gtk::kSandboxEscapeVariable), std::string::npos) << said;

  program->controller().buildWindow();
  program->controller().mainView().web().loadHTMLString("<p>Studio</p>");
  std::vector<pid_t> web;
  ASSERT_TRUE(test::spinUntil(
      [&] {
        web = test::descendantsNamed(::getpid(), kWebProcess);
        return !web.empty() && test::evaluate(program->mainWebView(), "1").has_value();
      },
      30s));
  for (const pid_t pid : web) EXPECT_EQ(mountNamespace(pid), mountNamespace(::getpid()));
  program.reset();
  ::unsetenv(gtk::kSandboxEscapeVariable);
}

// Where bubblewrap is refused (here: the program runs as root stripped of every capability,
// which cannot make the namespaces, as in a container without user namespaces), the engine
// would end the whole program at its first page. The program says why once, runs its pages
// without the sandbox, and keeps going.
TEST(DesktopSandbox, WhereTheSandboxCannotStartTheProgramSaysSoOnceAndStillShowsItsPages) {
  if (::geteuid() != 0)
    GTEST_SKIP() << "only root can take its own capabilities away to make bubblewrap fail";
  test::turnTheIntroOff();
  test::ChildProgram program({.wrapper = {"/usr/bin/setpriv", "--bounding-set=-all", "--inh-caps=-all"}});
  ASSERT_TRUE(program.running());
  const fs::path log = test::desktopHome() / "program.log";

  // With no Studio anywhere the connect page shows, in a web process of the program's own.
  std::vector<pid_t> web;
  ASSERT_TRUE(test::waitUntil(
      [&] {
        web = test::descendantsNamed(program.pid(), kWebProcess);
        return !web.empty();
      },
      30s))
      << test::readFile(log).value_or("");
  std::this_thread::sleep_for(2s);
  EXPECT_TRUE(program.alive()) << test::readFile(log).value_or("");
  for (const pid_t pid : web) {
    EXPECT_TRUE(test::isAlive(pid));
    EXPECT_EQ(mountNamespace(pid), mountNamespace(program.pid()));
  }
  const std::string said = test::readFile(log).value_or("");
  EXPECT_EQ(count(said, kSandboxOff), 1u) << said;
  EXPECT_NE(said.find("bubblewrap cannot start"), std::string::npos) << said;
}

}  // namespace
}  // namespace mw
