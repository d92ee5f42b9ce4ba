// The controller managing the Studio service for real: the launchctl stand-in, the demo
// Studio service, the libcurl loader and posix_spawn, driven by a main queue on real time.
//
// Each test gets a temporary home (from the fake environment), its own runtime folder (so
// the stand-in's job state is private) and a free port, which the supervised service learns
// through MW_DEMO_PORT: it inherits the environment of the test process that bootstraps it.
// The supervisor outlives whoever loaded the job by design, so TearDown boots the job out and
// then kills anything still running from the temporary home.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/app_delegate.h"
#include "platform/posix/process_runner.h"
#include "support/fake/fake_platform.h"
#include "support/real_time_queue.h"

extern char** environ;

namespace mw {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

const std::string kToolsDir = MW_BINARY_DIR "/libexec/marlwick-studio";
const std::string kDemoServer = MW_SOURCE_DIR "/demo/Marlwick/studio/server.py";
const std::string kLabel = "app.marlwick.studio";
constexpr int kNotLoaded = 113;
// Generous: a busy two-core machine starting Python, or a full 40-retry wait (about 20 s).
constexpr auto kPatience = 60s;

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

bool eventually(const std::function<bool()>& condition, Clock::duration patience = kPatience) {
  const auto deadline = Clock::now() + patience;
  while (!condition()) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// Binds port 0, reads the port the kernel chose and lets it go again.
int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  socklen_t length = sizeof address;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ADD_FAILURE() << "no free port";
  }
  ::close(fd);
  return ntohs(address.sin_port);
}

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
  std::vector<std::string> storage{kToolsDir + "/launchctl"};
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

// A zombie counts as gone: nobody may be reaping orphans in this container.
bool isAlive(pid_t pid) {
  const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  const std::size_t close = stat.rfind(')');
  if (close == std::string::npos || close + 2 >= stat.size()) return false;
  const char state = stat[close + 2];
  return state != 'Z' && state != 'X';
}

// Kills every process working in `root` or naming it on its command line: the service
// (whose working folder lies under it) and its supervisor (whose property list does).
void killProcessesOf(const std::string& root) {
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (!std::all_of(name.begin(), name.end(), ::isdigit)) continue;
    const pid_t pid = static_cast<pid_t>(std::stol(name));
    if (pid == ::getpid()) continue;
    std::error_code error;
    const std::string cwd = fs::read_symlink(entry.path() / "cwd", error).string();
    const std::string cmdline = readFile(entry.path() / "cmdline");
    if (cwd == root || cwd.starts_with(root + "/") ||
        cmdline.find(root + "/") != std::string::npos) {
      ::kill(pid, SIGKILL);
    }
  }
}

// ---- the fixture ------------------------------------------------------------------------------

class ServiceSystemTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "mw-runtime-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    runtime_ = pattern;
    saveAndSet("XDG_RUNTIME_DIR", runtime_.string());
    port_ = freePort();
    saveAndSet("MW_DEMO_PORT", std::to_string(port_));
    values_.PORT = port_;
    values_.BASE = "http://127.0.0.1:" + std::to_string(port_);
    fake_.bundle.toolsDir = kToolsDir;
    fake_.bundle.setString("MWPython", "/usr/bin/python3");
    useStudioFolder(home() / "Desktop/Marlwick/studio");
  }

  void TearDown() override {
    app_.reset();
    runTool({"bootout", serviceTarget()});
    killProcessesOf(home().string());
    for (auto& [name, value] : savedEnvironment_) {
      if (value)
        ::setenv(name.c_str(), value->c_str(), 1);
      else
        ::unsetenv(name.c_str());
    }
    std::error_code ignored;
    fs::remove_all(runtime_, ignored);
  }

  void saveAndSet(const std::string& name, const std::string& value) {
    const char* old = std::getenv(name.c_str());
    savedEnvironment_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    ::setenv(name.c_str(), value.c_str(), 1);
  }

  // A copy of the demo service, so that its log and data stay out of the source tree.
  void useStudioFolder(const fs::path& folder) {
    fs::create_directories(folder);
    fs::copy_file(kDemoServer, folder / "server.py", fs::copy_options::overwrite_existing);
    fake_.bundle.setString("MWStudioDir", folder.string());
    studio_ = folder;
  }

  AppDelegate& app() {
    if (!app_) app_ = std::make_shared<AppDelegate>(platform_, values_);
    return *app_;
  }

  fs::path home() const { return fake_.environment.home; }
  std::string serviceTarget() const {
    return "gui/" + std::to_string(fake_.environment.uid) + "/" + kLabel;
  }

  // Runs the main queue until `done`; long enough for a full 40-retry wait on a busy machine.
  bool run(const std::function<bool()>& done) { return net_.runUntil(done, kPatience); }

  // ensureService run to its completion.
  std::optional<bool> ensure() {
    std::optional<bool> result;
    app().ensureService([&](bool up) { result = up; });
    run([&] { return result.has_value(); });
    return result;
  }

  std::optional<bool> answers() {
    std::optional<bool> result;
    app().ping([&](bool up) { result = up; });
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
  test::NetPlatform net_;
  fake::FakePlatform& fake_ = net_.fakes;
  posix::SpawnProcessRunner runner_;
  platform::Platform platform_{fake_.app,    net_.queue,        fake_.views,         fake_.defaults,
                               fake_.bundle, fake_.environment, net_.http,           runner_,
                               fake_.alerts, fake_.workspace,   fake_.notifications, fake_.dock,
                               fake_.sounds};
  ProgramValues values_;
  std::shared_ptr<AppDelegate> app_;

  fs::path runtime_;
  fs::path studio_;
  int port_ = 0;
  std::vector<std::pair<std::string, std::optional<std::string>>> savedEnvironment_;
};

TEST_F(ServiceSystemTest, EnsureServiceFromNothingInstallsTheAgentAndBringsTheServiceUp) {
  ASSERT_FALSE(fs::exists(app().plistPath()));

  EXPECT_EQ(ensure(), true);

  EXPECT_EQ(readFile(app().plistPath()), app().agentPropertyList());
  const ToolRun print = runTool({"print", serviceTarget()});
  EXPECT_EQ(print.status, 0);
  EXPECT_NE(print.out.find("\tpath = " + app().plistPath() + "\n"), std::string::npos) << print.out;

  // The icon itself, through the same loader the probe uses.
  std::optional<platform::HttpResponse> icon;
  bool done = false;
  net_.http.send({.url = values_.BASE + AppDelegate::probePath, .timeoutSeconds = 5},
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
  EXPECT_TRUE(eventually([&] {
    const std::string text = readFile(log);
    return text.find("listening on http://127.0.0.1:" + std::to_string(port_)) !=
               std::string::npos &&
           text.find("/static/icon.png") != std::string::npos;
  })) << readFile(log);
}

TEST_F(ServiceSystemTest, StudioFolderWithSpaceAndAmpersandGivesAWorkingAgent) {
  useStudioFolder(home() / "Design & Co");

  const std::string list = app().agentPropertyList();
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
  saveAndSet("MW_LAUNCHCTL_THROTTLE", "0.5");  // inherited by the supervisor at bootstrap
  ASSERT_EQ(ensure(), true);
  const std::optional<pid_t> first = servicePid();
  ASSERT_TRUE(first.has_value());

  ASSERT_EQ(::kill(*first, SIGKILL), 0);

  std::optional<pid_t> second;
  ASSERT_TRUE(eventually([&] {
    second = servicePid();
    return second && *second != *first;
  }));
  EXPECT_TRUE(isAlive(*second));
  std::optional<bool> up;
  app().waitForServer(40, [&](bool answered) { up = answered; });
  run([&] { return up.has_value(); });
  EXPECT_EQ(up, true);
}

TEST_F(ServiceSystemTest, QuitAndStopConfirmedUnloadsRemovesTheListAndQuits) {
  ASSERT_EQ(ensure(), true);
  const std::optional<pid_t> pid = servicePid();
  ASSERT_TRUE(pid.has_value());
  fake_.alerts.answer = platform::firstButtonReturn;

  app().quitAndStop();

  EXPECT_EQ(runTool({"print", serviceTarget()}).status, kNotLoaded);
  EXPECT_FALSE(fs::exists(app().plistPath()));
  EXPECT_TRUE(fake_.app.terminated);
  EXPECT_TRUE(eventually([&] { return !isAlive(*pid); }));
  EXPECT_EQ(answers(), false);
}

TEST_F(ServiceSystemTest, QuitAndStopCancelledLeavesEverythingRunning) {
  ASSERT_EQ(ensure(), true);
  const std::optional<pid_t> pid = servicePid();
  ASSERT_TRUE(pid.has_value());
  const std::string list = readFile(app().plistPath());
  fake_.alerts.answer = platform::firstButtonReturn + 1;

  app().quitAndStop();

  ASSERT_EQ(fake_.alerts.shown.size(), 1u);
  EXPECT_FALSE(fake_.app.terminated);
  EXPECT_EQ(readFile(app().plistPath()), list);
  EXPECT_EQ(servicePid(), pid);
  EXPECT_EQ(answers(), true);
}

// The real length of a failing wait: 41 probes refused at once and 40 half-second pauses,
// about 20 s. Nothing in the product is shortened for it; this is the only test that pays it.
TEST_F(ServiceSystemTest, EnsureServiceReportsFalseWhenTheServiceCannotStart) {
  fake_.bundle.setString("MWPython", "/nonexistent/python");

  EXPECT_EQ(ensure(), false);

  // The agent was written and loaded; only its program cannot run.
  EXPECT_EQ(readFile(app().plistPath()), app().agentPropertyList());
  EXPECT_EQ(runTool({"print", serviceTarget()}).status, 0);
}

}  // namespace
}  // namespace mw
