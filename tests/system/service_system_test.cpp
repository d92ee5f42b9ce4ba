// The controller managing the Studio service for real: the launchctl stand-in, the demo
// Studio service, the libcurl loader and posix_spawn, driven by a main queue on real time.
//
// Each test gets a temporary home (from the fake environment) holding the stand-in's job
// state, its own runtime folder and a free port, which the supervised service learns
// through MW_DEMO_PORT: it inherits the environment of the test process that bootstraps it.
// The supervisor outlives whoever loaded the job by design, so TearDown boots the job out and
// the rig (support/service_rig.h) then kills anything still running from the temporary home.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/app_delegate.h"
#include "support/fake/fake_platform.h"
#include "support/process_support.h"
#include "support/real_time_queue.h"
#include "support/service_rig.h"

extern char** environ;

namespace mw {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using test::isAlive;
using test::readFile;
using test::waitUntil;

const std::string kLabel = "app.marlwick.studio";
constexpr int kNotLoaded = 113;
// Generous: a busy two-core machine starting Python, or a full 40-retry wait (about 20 s).
constexpr auto kPatience = 60s;

// ---- processes --------------------------------------------------------------------------------

struct ToolRun {
  int status = -1;
  std::string out;
};

// Runs the stand-in with its standard output captured; standard error goes to the null device.
ToolRun runTool(const std::vector<std::string>& arguments) {
  ToolRun run;
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return run;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  std::vector<std::string> storage{test::kBuiltToolsDir + "/launchctl"};
  storage.insert(storage.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (auto& argument : storage) argv.push_back(argument.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int spawned = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (spawned == 0) {
    char buffer[4096];
    for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) run.out.append(buffer, n);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  ::close(out[0]);
  return run;
}

// ---- the fixture ------------------------------------------------------------------------------

class ServiceSystemTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(rig_.runtime().empty()) << "no runtime folder";
    if (rig_.port() <= 0) ADD_FAILURE() << "no free port";
  }

  // Boots the job out while the rig's folders are still set; the rig then kills anything
  // still running from the home and restores the environment.
  void TearDown() override {
    app_.reset();
    runTool({"bootout", serviceTarget()});
  }

  AppDelegate& app() {
    if (!app_) app_ = std::make_shared<AppDelegate>(platform_, values_);
    return *app_;
  }

  fs::path home() const { return rig_.home(); }
  std::string serviceTarget() const {
    return "gui/" + std::to_string(fake_.environment.uid) + "/" + kLabel;
  }

  // Runs the main queue until `done`; long enough for a full 40-retry wait on a busy machine.
  bool run(const std::function<bool()>& done) { return net_.runUntil(done, kPatience); }

  // ensureService run to its completion.
  std::optional<bool> ensure() {
    std::optional<bool> result;
    app().service().ensureService([&](bool up) { result = up; });
    run([&] { return result.has_value(); });
    return result;
  }

  std::optional<bool> answers() {
    std::optional<bool> result;
    app().service().ping([&](bool up) { result = up; });
    run([&] { return result.has_value(); });
    return result;
  }

  // The pid of the running service, as the stand-in reports it; nothing when none runs.
  std::optional<pid_t> servicePid() {
    const ToolRun print = runTool({"print", serviceTarget()});
    const std::size_t at = print.out.find("\tpid = ");
    if (print.status != 0 || at == std::string::npos) return std::nullopt;
    return static_cast<pid_t>(std::stol(print.out.substr(at + 7)));
  }

  // The real loader and queue from NetPlatform, with real processes in place of the fake.
  test::ServiceRig rig_;
  test::NetPlatform& net_ = rig_.net;
  fake::FakePlatform& fake_ = net_.fakes;
  platform::Platform platform_ = rig_.platformWith(net_.http);
  ProgramValues& values_ = rig_.values;
  std::shared_ptr<AppDelegate> app_;

  const fs::path& studio_ = rig_.studio();
};

TEST_F(ServiceSystemTest, EnsureServiceFromNothingInstallsTheAgentAndBringsTheServiceUp) {
  ASSERT_FALSE(fs::exists(app().service().plistPath()));

  EXPECT_EQ(ensure(), true);

  EXPECT_EQ(readFile(app().service().plistPath()).value_or(""),
            app().service().agentPropertyList());
  const ToolRun print = runTool({"print", serviceTarget()});
  EXPECT_EQ(print.status, 0);
  EXPECT_NE(print.out.find("\tpath = " + app().service().plistPath() + "\n"), std::string::npos)
      << print.out;

  // The icon itself, through the same loader the probe uses.
  std::optional<platform::HttpResponse> icon;
  bool done = false;
  net_.http.send({.url = values_.BASE + StudioService::probePath, .timeoutSeconds = 5},
                 [&](std::optional<platform::HttpResponse> response) {
                   net_.queue.post([&, response] {
                     icon = response;
                     done = true;
                   });
                 });
  run([&] { return done; });
  ASSERT_TRUE(icon.has_value());
  EXPECT_EQ(icon->status, 200);
  EXPECT_TRUE(icon->body.starts_with("\x89PNG")) << icon->body.substr(0, 16);

  // The agent sends the service's output to the Studio log: its start line and the probes.
  const fs::path log = studio_ / "data/studio.log";
  EXPECT_TRUE(waitUntil(
      [&] {
        const std::string text = readFile(log).value_or("");
        return text.find("listening on http://127.0.0.1:" + std::to_string(rig_.port())) !=
                   std::string::npos &&
               text.find("/static/icon.png") != std::string::npos;
      },
      kPatience))
      << readFile(log).value_or("");
}

TEST_F(ServiceSystemTest, StudioFolderWithSpaceAndAmpersandGivesAWorkingAgent) {
  rig_.useStudioFolder(home() / "Design & Co");

  const std::string list = app().service().agentPropertyList();
  EXPECT_NE(list.find("<string>" + home().string() + "/Design &amp; Co/server.py</string>"),
            std::string::npos)
      << list;

  // The stand-in parses the list; a raw "&" would make it reject it and nothing would start.
  EXPECT_EQ(ensure(), true);
  const std::optional<pid_t> pid = servicePid();
  ASSERT_TRUE(pid.has_value());
  std::error_code error;
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(*pid) + "/cwd", error), studio_);
  EXPECT_TRUE(fs::exists(studio_ / "data/studio.log"));
}

TEST_F(ServiceSystemTest, RestartServiceReplacesTheProcessAndReloadsOnceItAnswers) {
  fake_.defaults.setBool("showIntro", false);
  app().buildWindow();  // the reload needs the main web view
  // It shows the Studio page, which is what a restart reloads.
  static_cast<mw::fake::FakeWebView&>(app().mainView().web()).currentUrl = "http://127.0.0.1:8790/";
  ASSERT_EQ(ensure(), true);
  const std::optional<pid_t> before = servicePid();
  ASSERT_TRUE(before.has_value());
  fake_.log.clear();

  app().restartService();
  ASSERT_TRUE(run([&] { return fake_.log.has("web.reload"); }));

  const std::optional<pid_t> after = servicePid();
  ASSERT_TRUE(after.has_value());
  EXPECT_NE(*after, *before);
  EXPECT_FALSE(isAlive(*before));
  EXPECT_EQ(answers(), true);
  EXPECT_EQ(fake_.log.count("web.reload"), 1u);
}

TEST_F(ServiceSystemTest, KilledServiceIsStartedAgain) {
  rig_.setEnv("MW_LAUNCHCTL_THROTTLE", "0.5");  // inherited by the supervisor at bootstrap
  ASSERT_EQ(ensure(), true);
  const std::optional<pid_t> first = servicePid();
  ASSERT_TRUE(first.has_value());

  ASSERT_EQ(::kill(*first, SIGKILL), 0);

  std::optional<pid_t> second;
  ASSERT_TRUE(waitUntil(
      [&] {
        second = servicePid();
        return second && *second != *first;
      },
      kPatience));
  EXPECT_TRUE(isAlive(*second));
  std::optional<bool> up;
  app().service().waitForServer(40, [&](bool answered) { up = answered; });
  run([&] { return up.has_value(); });
  EXPECT_EQ(up, true);
}

TEST_F(ServiceSystemTest, AfterARebootTheLoginEntryBringsTheServiceBackWithoutTheApplication) {
  ASSERT_EQ(ensure(), true);
  const std::string plist = app().service().plistPath();
  app_.reset();  // the application quit ("designers keep working")

  // What the desktop runs at login: this stand-in, bootstrapping the agent again.
  const std::optional<std::vector<std::string>> command =
      test::desktopEntryCommand(home() / ".config/autostart/launchctl-app.marlwick.studio.desktop");
  ASSERT_TRUE(command && command->size() == 4) << (command ? command->size() : 0);
  std::error_code error;
  EXPECT_TRUE(fs::equivalent(command->front(), test::kBuiltToolsDir + "/launchctl", error));
  EXPECT_EQ(command->at(1), "bootstrap");
  EXPECT_EQ(command->at(3), plist);
  const std::vector<std::string> login(command->begin() + 1, command->end());

  // A reboot ends the supervisor and the service and leaves the job's record behind.
  auto reboot = [&] {
    const ToolRun print = runTool({"print", serviceTarget()});
    for (const char* key : {"\tsupervisor = ", "\tpid = "}) {
      const std::size_t at = print.out.find(key);
      if (at != std::string::npos) {
        const pid_t pid = static_cast<pid_t>(std::stol(print.out.substr(at + std::strlen(key))));
        ::kill(pid, SIGKILL);
        waitUntil([&] { return !isAlive(pid); });
      }
    }
    return answers() == false;
  };
  ASSERT_TRUE(reboot());
  EXPECT_EQ(runTool(login).status, 0);
  std::optional<bool> up;
  app().service().waitForServer(40, [&](bool answered) { up = answered; });
  run([&] { return up.has_value(); });
  EXPECT_EQ(up, true);

  // Stopped for good while its list survived somewhere else: with the list gone, the next
  // login starts nothing.
  app_.reset();
  ASSERT_TRUE(reboot());
  fs::remove(plist);
  EXPECT_NE(runTool(login).status, 0);
  EXPECT_EQ(answers(), false);
}

TEST_F(ServiceSystemTest, QuitAndStopConfirmedUnloadsRemovesTheListAndQuits) {
  ASSERT_EQ(ensure(), true);
  const std::optional<pid_t> pid = servicePid();
  ASSERT_TRUE(pid.has_value());
  fake_.alerts.answer = platform::firstButtonReturn;

  app().service().quitAndStop();

  EXPECT_EQ(runTool({"print", serviceTarget()}).status, kNotLoaded);
  EXPECT_FALSE(fs::exists(app().service().plistPath()));
  EXPECT_TRUE(fake_.app.terminated);
  EXPECT_TRUE(waitUntil([&] { return !isAlive(*pid); }, kPatience));
  EXPECT_EQ(answers(), false);
}

TEST_F(ServiceSystemTest, QuitAndStopCancelledLeavesEverythingRunning) {
  ASSERT_EQ(ensure(), true);
  const std::optional<pid_t> pid = servicePid();
  ASSERT_TRUE(pid.has_value());
  const std::string list = readFile(app().service().plistPath()).value_or("");
  fake_.alerts.answer = platform::firstButtonReturn + 1;

  app().service().quitAndStop();

  ASSERT_EQ(fake_.alerts.shown.size(), 1u);
  EXPECT_FALSE(fake_.app.terminated);
  EXPECT_EQ(readFile(app().service().plistPath()).value_or(""), list);
  EXPECT_EQ(servicePid(), pid);
  EXPECT_EQ(answers(), true);
}

// The real length of a failing wait: 41 probes refused at once and 40 half-second pauses,
// about 20 s. Nothing in the product is shortened for it; this is the only test that pays it.
TEST_F(ServiceSystemTest, EnsureServiceReportsFalseWhenTheServiceCannotStart) {
  fake_.bundle.setString("MWPython", "/nonexistent/python");

  EXPECT_EQ(ensure(), false);

  // The agent was written and loaded; only its program cannot run.
  EXPECT_EQ(readFile(app().service().plistPath()).value_or(""),
            app().service().agentPropertyList());
  EXPECT_EQ(runTool({"print", serviceTarget()}).status, 0);
}

}  // namespace
}  // namespace mw
