// Another user's program on the Studio port of this computer, met by the whole program on the
// real front end: it is sent nothing (neither a probe nor the login), the window says at once
// who holds the port, and once the port is free again Restart Studio Service brings the
// user's own Studio.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "desktop_support.h"
#include "program_harness.h"
#include "support/foreign_listener.h"

namespace mw {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

TEST(DesktopForeignPort, AnotherUsersProgramOnTheStudioPortGetsNothingAndTheWindowSaysSo) {
  test::resetProgramState();
  test::installStudioFolder();
  test::turnTheIntroOff();
  test::shareLogin("secret-login");
  // The desktop session's network is the test's own, so the Studio port is free to take.
  std::optional<test::ForeignListener> foreign;
  foreign.emplace("127.0.0.1", test::kStudioPort);
  if (!foreign->available()) GTEST_SKIP() << "no listener of another user: " << foreign->whyNot();
  test::LaunchAgentCleanup cleanup;

  test::InProcessProgram program;
  program.launch();
  ASSERT_TRUE(test::spinUntil(
      [&] {
        return program.bodyText().find(
                   "Another user's program holds port 8790 on this computer.") != std::string::npos;
      },
      30s))
      << program.bodyText();

  // Discovery's probe connected and went no further. Nothing else came, though the service
  // the program installed for when the port is free keeps trying to take it meanwhile.
  test::spinFor(2s);
  const std::vector<std::size_t> connections = foreign->connections(1);
  EXPECT_FALSE(connections.empty());
  EXPECT_EQ(connections, std::vector<std::size_t>(connections.size(), 0));
  EXPECT_EQ(program.uri().rfind("http://127.0.0.1", 0), std::string::npos) << program.uri();
  EXPECT_TRUE(fs::exists(test::desktopHome() / "Library/LaunchAgents/app.marlwick.studio.plist"));

  // The other program lets go of the port; the message's advice brings the Studio.
  foreign.reset();
  program.controller().restartService();
  EXPECT_TRUE(test::spinUntil([&] { return program.uri() == "http://127.0.0.1:8790/"; }, 60s))
      << program.uri() << "\n"
      << program.bodyText();
}

}  // namespace
}  // namespace mw
