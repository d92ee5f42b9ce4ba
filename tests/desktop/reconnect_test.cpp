// Staying with the Studio in the real program: the service going away and coming back, the web
// process dying, Reload and Restart on the program's own pages, and waking from sleep, each
// against the demo Studio service on the session's private network.

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "desktop_support.h"
#include "program_harness.h"

namespace mw {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using test::desktopHome;
using test::shareLogin;
using test::turnTheIntroOff;
using test::evaluate;
using test::spinUntil;

bool showsStudioPage(test::InProcessProgram& program) {
  return program.uri().starts_with("http://127.0.0.1:8790/") &&
         evaluate(program.mainWebView(), "!!document.getElementById('confirm-result')")
                 .value_or("") == "true";
}

bool bodyHas(test::InProcessProgram& program, const std::string& text) {
  return program.bodyText().find(text) != std::string::npos;
}

// The parent of a process, from /proc.
std::optional<pid_t> parentOf(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return std::nullopt;
  const auto end = line.rfind(')');
  if (end == std::string::npos) return std::nullopt;
  char state = 0;
  int parent = 0;
  if (std::sscanf(line.c_str() + end + 1, " %c %d", &state, &parent) != 2) return std::nullopt;
  return parent;
}

// The web engine's content processes that descend from this test process.
std::vector<pid_t> webContentProcesses() {
  std::vector<pid_t> found;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream comm(entry.path() / "comm");
    std::string command;
    std::getline(comm, command);
    if (command.rfind("WebKitWebProces", 0) != 0) continue;
    const pid_t pid = std::stoi(name);
    for (std::optional<pid_t> p = parentOf(pid); p && *p > 1; p = parentOf(*p)) {
      if (*p == ::getpid()) {
        found.push_back(pid);
        break;
      }
    }
  }
  return found;
}

class Reconnecting : public ::testing::Test {
 protected:
  void SetUp() override {
    test::resetProgramState();
    turnTheIntroOff();
  }
};

TEST_F(Reconnecting, TheStudioPageReturnsByItselfWhenTheServiceComesBack) {
  auto service = std::make_unique<test::DemoService>();
  ASSERT_TRUE(service->ready());
  test::InProcessProgram program;
  program.launch();
  ASSERT_TRUE(spinUntil([&] { return showsStudioPage(program); }, 30s)) << program.uri();

  // The service stops and the user reloads: our page says why, not the engine's bare error.
  service.reset();
  program.controller().reloadWeb();
  ASSERT_TRUE(spinUntil([&] { return bodyHas(program, "can't reach the Studio"); }, 20s))
      << program.bodyText();
  EXPECT_TRUE(bodyHas(program, "connection refused")) << program.bodyText();
  EXPECT_TRUE(bodyHas(program, "127.0.0.1 (this computer)")) << program.bodyText();
  EXPECT_TRUE(program.controller().reconnect().reconnecting());

  // Reload on that page tries at once rather than showing an empty window.
  program.controller().reloadWeb();
  test::spinFor(300ms);
  EXPECT_TRUE(bodyHas(program, "can't reach the Studio")) << program.bodyText();

  // The service comes back: the Studio page returns with no action of the user's, within the
  // longest pause between tries.
  service = std::make_unique<test::DemoService>();
  ASSERT_TRUE(service->ready());
  const auto back = std::chrono::steady_clock::now();
  ASSERT_TRUE(spinUntil([&] { return showsStudioPage(program); }, 15s)) << program.bodyText();
  const auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - back);
  std::printf("service back -> Studio page shown: %.2f s\n", seconds.count());
  EXPECT_TRUE(spinUntil([&] { return !program.controller().reconnect().reconnecting(); }, 10s));
}

// The info bar of the window's content, if one is showing.
GtkWidget* bannerOf(test::InProcessProgram& program) {
  GtkWidget* content = gtk_bin_get_child(GTK_BIN(program.window()));
  std::vector<GtkWidget*> stack{content};
  while (!stack.empty()) {
    GtkWidget* widget = stack.back();
    stack.pop_back();
    if (GTK_IS_INFO_BAR(widget) && gtk_widget_get_mapped(widget)) return widget;
    if (GTK_IS_CONTAINER(widget)) {
      GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
      for (GList* c = children; c; c = c->next) stack.push_back(GTK_WIDGET(c->data));
      g_list_free(children);
    }
  }
  return nullptr;
}

TEST_F(Reconnecting, WhenTheServiceGoesAwayABannerSaysSoAndThePageAndItsInputStay) {
  shareLogin("demo-session");  // the poll, which notices, goes out signed in
  auto service = std::make_unique<test::DemoService>();
  ASSERT_TRUE(service->ready());
  test::InProcessProgram program;
  program.launch();
  ASSERT_TRUE(spinUntil([&] { return showsStudioPage(program); }, 30s)) << program.uri();
  // Something the user typed, which a reload would lose.
  test::evaluate(program.mainWebView(), "window.typed = 'half a brief'; true");

  service.reset();
  // The next poll (every 15 seconds) finds nobody there.
  ASSERT_TRUE(spinUntil([&] { return bannerOf(program) != nullptr; }, 40s));
  EXPECT_EQ(test::evaluate(program.mainWebView(), "window.typed"), "\"half a brief\"");
  EXPECT_TRUE(showsStudioPage(program));

  service = std::make_unique<test::DemoService>();
  ASSERT_TRUE(service->ready());
  ASSERT_TRUE(spinUntil([&] { return bannerOf(program) == nullptr; }, 15s));
  EXPECT_EQ(test::evaluate(program.mainWebView(), "window.typed"), "\"half a brief\"");
}

TEST_F(Reconnecting, AKilledPageComesBackSignedInAndOneThatKeepsDyingAsksFirst) {
  shareLogin("demo-session");
  test::DemoService service;
  ASSERT_TRUE(service.ready());
  test::InProcessProgram program;
  program.launch();
  ASSERT_TRUE(spinUntil([&] { return showsStudioPage(program); }, 30s)) << program.uri();

  // One death: the page is loaded afresh, with the login.
  auto kill = [&] {
    const auto processes = webContentProcesses();
    ASSERT_FALSE(processes.empty());
    for (pid_t pid : processes) ::kill(pid, SIGKILL);
  };
  const std::size_t requestsBefore =
      test::studioRequests().value_or(nlohmann::json::array()).size();
  kill();
  ASSERT_TRUE(spinUntil([&] { return showsStudioPage(program); }, 30s)) << program.bodyText();
  const auto log = test::studioRequests();
  ASSERT_TRUE(log.has_value());
  bool reloadedSignedIn = false;
  for (std::size_t i = requestsBefore; i < log->size(); ++i)
    if ((*log)[i]["path"] == "/" && (*log)[i]["cookie"] == "dadezaz=demo-session")
      reloadedSignedIn = true;
  EXPECT_TRUE(reloadedSignedIn) << log->dump();

  // Two more in quick succession: a page with a button rather than a loop.
  kill();
  ASSERT_TRUE(spinUntil([&] { return showsStudioPage(program); }, 30s)) << program.bodyText();
  kill();
  ASSERT_TRUE(spinUntil([&] { return bodyHas(program, "keeps closing"); }, 30s))
      << program.bodyText();
  ASSERT_EQ(evaluate(program.mainWebView(), "document.querySelector('button').click(); true"),
            "true");
  EXPECT_TRUE(spinUntil([&] { return showsStudioPage(program); }, 30s)) << program.bodyText();
}

TEST_F(Reconnecting, ReloadOnTheConnectPageShowsItAgainAndTryAgainStillWorks) {
  test::InProcessProgram program;
  program.launch();
  ASSERT_TRUE(spinUntil([&] { return bodyHas(program, "Connect Marlwick Studio"); }, 30s));
  program.controller().reloadWeb();
  test::spinFor(500ms);
  ASSERT_TRUE(spinUntil([&] { return bodyHas(program, "Connect Marlwick Studio"); }, 10s))
      << program.bodyText();

  test::DemoService service;
  ASSERT_TRUE(service.ready());
  ASSERT_EQ(evaluate(program.mainWebView(),
                     "[...document.querySelectorAll('button')].find(b => b.textContent == 'Try "
                     "again').click(); true"),
            "true");
  EXPECT_TRUE(spinUntil([&] { return showsStudioPage(program); }, 30s)) << program.bodyText();
}

TEST_F(Reconnecting, RestartAfterTheServiceFailureMessageBringsTheStudio) {
  const fs::path studio = test::installStudioFolder();
  const fs::path server = studio / "server.py";
  const fs::path working = studio / "server.py.working";
  fs::rename(server, working);
  std::ofstream(server) << "import sys\nsys.exit(3)\n";
  test::LaunchAgentCleanup cleanup;
  test::InProcessProgram program;
  program.launch();
  ASSERT_TRUE(spinUntil([&] { return bodyHas(program, "Couldn't start Marlwick Studio."); }, 60s))
      << program.bodyText();

  // Reload shows the message again, never an empty window.
  program.controller().reloadWeb();
  test::spinFor(500ms);
  EXPECT_TRUE(bodyHas(program, "Couldn't start Marlwick Studio.")) << program.bodyText();

  // The service is mended and restarted from the menu: the window goes to the Studio.
  fs::rename(working, server);
  program.controller().restartService();
  EXPECT_TRUE(spinUntil([&] { return showsStudioPage(program); }, 40s)) << program.bodyText();
}

// A bus of the test's own standing in for the system bus, where the test plays logind.
class PrivateSystemBus {
 public:
  PrivateSystemBus() {
    folder_ = desktopHome() / "system-bus";
    fs::create_directories(folder_);
    const fs::path config = folder_ / "bus.conf";
    std::ofstream(config) << "<busconfig><type>system</type><listen>unix:path="
                          << (folder_ / "socket").string()
                          << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                             "<allow user=\"*\"/><allow own=\"*\"/><allow send_destination=\"*\"/>"
                             "<allow receive_sender=\"*\"/></policy></busconfig>";
    address_ = "unix:path=" + (folder_ / "socket").string();
    pid_ = fork();
    if (pid_ == 0) {
      execlp("dbus-daemon", "dbus-daemon", "--nofork", "--nopidfile",
             ("--config-file=" + config.string()).c_str(), nullptr);
      _exit(127);
    }
    for (int i = 0; i < 100 && !fs::exists(folder_ / "socket"); ++i)
      std::this_thread::sleep_for(50ms);
    setenv("DBUS_SYSTEM_BUS_ADDRESS", address_.c_str(), 1);
  }
  ~PrivateSystemBus() {
    if (connection_) g_object_unref(connection_);
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      waitpid(pid_, &status, 0);
    }
  }

  // Takes logind's name, so its signals pass the program's sender check.
  bool becomeLogind() {
    GError* error = nullptr;
    connection_ = g_dbus_connection_new_for_address_sync(
        address_.c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (!connection_) {
      g_clear_error(&error);
      return false;
    }
    GVariant* reply = g_dbus_connection_call_sync(
        connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "RequestName", g_variant_new("(su)", "org.freedesktop.login1", 0u), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
    g_clear_error(&error);
    if (!reply) return false;
    g_variant_unref(reply);
    return true;
  }

  void prepareForSleep(bool sleeping) {
    g_dbus_connection_emit_signal(connection_, nullptr, "/org/freedesktop/login1",
                                  "org.freedesktop.login1.Manager", "PrepareForSleep",
                                  g_variant_new("(b)", sleeping), nullptr);
    g_dbus_connection_flush_sync(connection_, nullptr, nullptr);
  }

 private:
  fs::path folder_;
  std::string address_;
  pid_t pid_ = -1;
  GDBusConnection* connection_ = nullptr;
};

TEST_F(Reconnecting, WakingFromSleepRetriesAtOnce) {
  PrivateSystemBus systemBus;
  ASSERT_TRUE(systemBus.becomeLogind());
  auto service = std::make_unique<test::DemoService>();
  ASSERT_TRUE(service->ready());
  test::InProcessProgram program;
  program.launch();
  ASSERT_TRUE(spinUntil([&] { return showsStudioPage(program); }, 30s)) << program.uri();

  // A hidden window waits long between tries; the service goes away and comes back.
  gtk_widget_hide(GTK_WIDGET(program.window()));
  service.reset();
  program.controller().reloadWeb();
  ASSERT_TRUE(spinUntil([&] { return program.controller().reconnect().reconnecting(); }, 20s));
  ASSERT_GT(program.controller().reconnect().scheduledPause().value_or(0), 20.0);
  service = std::make_unique<test::DemoService>();
  ASSERT_TRUE(service->ready());

  // Waking up tries at once, well before the pause would end.
  systemBus.prepareForSleep(true);
  systemBus.prepareForSleep(false);
  EXPECT_TRUE(spinUntil([&] { return showsStudioPage(program); }, 10s)) << program.bodyText();
}

}  // namespace
}  // namespace mw
