/*
 * Drives AppDelegate through FakeController, whose platform records every call in a log, runs a
 * queue whose clock moves only when a test advances it, and holds HTTP requests until the test
 * answers them with respond. The tests check the order of the launch steps, the fifteen-second
 * status poll, window reopening and closing, the login written at quit, what becoming active does,
 * and how the server chosen by discovery reaches the intro, the poller and the service. Each test,
 * or each loop pass in the last one, starts from a fresh controller and calls launch before it
 * touches the window or web view.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>

#include "app/app_delegate.h"
#include "support/fake/fake_controller.h"
#include "support/fake/part_rig.h"
#include "support/fake/fake_platform.h"

namespace mw {
namespace {

using fake::FakePlatform;
using fake::FakeWebView;
using fake::FakeWindow;

// The readiness probe at the default BASE. Answering it with a response lets discovery take the
// local server; answering it with std::nullopt makes that probe fail.
constexpr const char* kLocalProbe = "http://127.0.0.1:8790/static/icon.png";

using fake::loginCookie;

// Adds nothing of its own: app, p, values, launch, window and web all come from FakeController.
class AppLaunchTest : public testing::Test, protected fake::FakeController {
 protected:


};

TEST_F(AppLaunchTest, ControllerStartsEmpty) {
  EXPECT_EQ(app->window(), nullptr);
  EXPECT_FALSE(app->mainView().built());
  EXPECT_EQ(app->introOverlay().view(), nullptr);
  EXPECT_FALSE(app->introOverlay().introReady());
  EXPECT_EQ(app->statusPoller().timer(), nullptr);
  EXPECT_TRUE(app->statusPoller().lastStatus().empty());
  EXPECT_EQ(values.BASE, "http://127.0.0.1:8790");
  EXPECT_EQ(values.PORT, 8790);
  EXPECT_EQ(values.AGENT_LABEL, "app.marlwick.studio");
  EXPECT_EQ(values.HQ_APP, "/Applications/Marlwick Management Console.app");
}

TEST_F(AppLaunchTest, LaunchRunsMenuWindowPermissionThenDiscoveryThenTimer) {
  // Points the HTTP fake at the shared log, so each request shows up there as "http.send <url>"
  // among the window and app calls and its place in the order can be checked.
  p.http.log = &p.log;
  launch();

  // The landmarks of the five launch steps, in the order they must happen.
  const std::vector<std::string> landmarks = {
      "app.setMainMenu",
      "makeWebView web",
      "window.makeKeyAndOrderFront",
      "app.activate",
      "app.requestNotificationPermission",
      std::string("http.send ") + kLocalProbe,
  };
  // Only the landmarks are kept, so other calls in between are ignored. A landmark logged twice
  // would make seen longer and fail the comparison, so each must happen exactly once and in this
  // order.
  const std::set<std::string> wanted(landmarks.begin(), landmarks.end());
  std::vector<std::string> seen;
  std::copy_if(p.log.calls.begin(), p.log.calls.end(), std::back_inserter(seen),
               [&](const std::string& call) { return wanted.count(call) > 0; });
  EXPECT_EQ(seen, landmarks);

  ASSERT_EQ(p.http.sent.size(), 1u);
  // The discovery probe is sent with a one-second timeout.
  EXPECT_DOUBLE_EQ(p.http.sent[0].timeoutSeconds, 1.0);

  ASSERT_TRUE(app->mainView().built());
  ASSERT_NE(app->window(), nullptr);
  EXPECT_EQ(app->introOverlay().view(), nullptr);  // no intro page in this bundle
  ASSERT_NE(app->statusPoller().timer(), nullptr);
  EXPECT_TRUE(app->statusPoller().timer()->isValid());
  EXPECT_FALSE(app->introOverlay().introReady());
}

TEST_F(AppLaunchTest, PollTimerTicksEveryFifteenSecondsAgainstInitialBaseWithoutAServer) {
  launch();  // discovery never answers
  p.log.clear();

  // 14.9 s passes with no tick; the next 0.1 s reaches the 15 s mark exactly.
  p.queue.advance(14.9);
  EXPECT_EQ(p.log.count("cookies.getAllCookies"), 0u);
  EXPECT_EQ(p.dock.changes, 0);

  // First tick: no login cookie, so nothing is requested and the badge is removed.
  p.queue.advance(0.1);
  EXPECT_EQ(p.log.count("cookies.getAllCookies"), 1u);
  EXPECT_EQ(p.dock.changes, 1);
  EXPECT_EQ(p.dock.badge, std::nullopt);

  // Second tick, with a login for this Mac: the projects are asked of the initial BASE.
  p.cookies.cookies.push_back(loginCookie("tok", "127.0.0.1"));
  // The second tick comes at 30 s, and the login cookie now makes the poller ask for the projects.
  p.queue.advance(15);
  EXPECT_EQ(p.log.count("cookies.getAllCookies"), 2u);
  ASSERT_EQ(p.http.sent.size(), 2u);
  EXPECT_EQ(p.http.sent.back().url, "http://127.0.0.1:8790/api/projects");
}

TEST_F(AppLaunchTest, ReopenShowsTheSameWindowAndActivatesWhateverIsVisible) {
  launch();
  FakeWindow* const first = &window();
  // Covers both cases: a closed window shown again and a window that is already visible. Each time
  // the same window object must come back.
  for (bool visibleBefore : {false, true}) {
    SCOPED_TRACE(visibleBefore);
    if (!visibleBefore) window().close();
    p.log.clear();
    p.app.active = false;
    EXPECT_TRUE(app->applicationShouldHandleReopen(visibleBefore));
    EXPECT_EQ(p.log.calls,
              (std::vector<std::string>{"window.makeKeyAndOrderFront", "app.activate"}));
    EXPECT_EQ(app->window(), first);
    EXPECT_TRUE(window().visible);
    EXPECT_TRUE(p.app.active);
  }
}

TEST_F(AppLaunchTest, ShowWindowBringsTheWindowBack) {
  launch();
  window().close();
  p.log.clear();
  app->showWindow();
  EXPECT_EQ(p.log.calls, (std::vector<std::string>{"window.makeKeyAndOrderFront", "app.activate"}));
  EXPECT_TRUE(window().visible);
}

TEST_F(AppLaunchTest, ClosingTheLastWindowDoesNotQuit) {
  launch();
  window().close();
  EXPECT_FALSE(app->applicationShouldTerminateAfterLastWindowClosed());
  EXPECT_FALSE(p.app.terminated);
}

// A login the suite-session file could not take during the run is written as the program
// quits, once the file can be written again.
TEST_F(AppLaunchTest, QuittingWritesALoginThatCouldNotBeSharedEarlier) {
  launch();
  // Adopting and then running the queue makes the suite session ready, so later cookie changes are
  // copied to its file.
  app->mainView().suiteSession().adopt([](bool) {});
  p.queue.runPending();
  ASSERT_TRUE(app->mainView().suiteSession().ready());

  // A folder in the file's place: the copy of the new login fails.
  const auto file = p.environment.home / "Library/Application Support/Marlwick/suite-session";
  // A folder where the file should be makes the copy fail, so known stays empty.
  std::filesystem::create_directories(file);
  p.cookies.put(loginCookie("signed-in", "127.0.0.1"));
  p.queue.runPending();
  EXPECT_EQ(app->mainView().suiteSession().known(), std::nullopt);

  std::filesystem::remove(file);
  // With the folder gone, quitting writes the login that could not be stored before.
  p.app.terminate();
  std::ifstream in(file, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "signed-in");
  EXPECT_EQ(app->mainView().suiteSession().known(), "signed-in");
}

TEST_F(AppLaunchTest, BecomingActiveBeforeTheWindowExistsDoesNothing) {
  // No launch has run, so there is no window, and even a waiting shared login leads to no calls.
  writeSuiteSession("tok");
  app->applicationDidBecomeActive();
  p.queue.runPending();
  EXPECT_TRUE(p.log.calls.empty());
}

TEST_F(AppLaunchTest, BecomingActiveOnTheStudioPageBringsTheSharedLoginIn) {
  launch();
  // The probe succeeds, so the Studio page is the one in use. A new shared login found on becoming
  // active then reloads it once.
  p.http.respond(kLocalProbe, platform::HttpResponse{200, ""});
  p.queue.runPending();
  web().currentUrl = "http://127.0.0.1:8790/";
  writeSuiteSession("tok");
  p.log.clear();
  app->applicationDidBecomeActive();
  p.queue.runPending();
  EXPECT_EQ(p.log.count("web.reload"), 1u);
}

// The server chosen reaches every part that follows it: the intro is told, the poller asks
// the new server at once with the login the view's store now holds.
TEST(AppWiring, AChosenServerReachesTheIntroThePollerAndTheService) {
  fake::FakeController controller;
  auto& p = controller.p;
  auto& app = controller.app;
  // An intro page and a second host, so discovery tries studio-b.local once the local probe fails.
  p.bundle.resources["intro.html"] = p.environment.home / "intro.html";
  p.bundle.setString("MWHosts", "studio-b.local");
  controller.launch();
  controller.writeSuiteSession("shared-login");

  ASSERT_TRUE(p.http.respond(kLocalProbe, std::nullopt));
  ASSERT_TRUE(p.http.respond("http://studio-b.local:8790/static/icon.png", platform::HttpResponse{200, ""}));
  p.queue.runPending();

  EXPECT_EQ(app->connection().server().base, "http://studio-b.local:8790");
  EXPECT_TRUE(app->mainView().onServerInUse("http://studio-b.local:8790/"));
  EXPECT_TRUE(app->introOverlay().introReady());
  EXPECT_EQ(controller.overlay()->scripts, std::vector<std::string>{"window.mwReady && mwReady()"});
  std::vector<platform::HttpRequest> polls;
  for (const auto& r : p.http.sent)
    if (r.url == "http://studio-b.local:8790/api/projects") polls.push_back(r);
  ASSERT_EQ(polls.size(), 1u);
  EXPECT_EQ(polls[0].headers, (std::vector<std::pair<std::string, std::string>>{
                                  {"Cookie", "dadezaz=shared-login"}}));
  // The clock is still at zero, so the poll was sent at once when the server was chosen, not at a
  // timer tick.
  EXPECT_EQ(p.queue.now(), 0);
  // Readiness probes ask the server in use from now on.
  app->service().ping([](bool) {});
  // After the choice a ping probes the new server's icon URL, not the default one.
  EXPECT_EQ(p.http.sent.back().url, "http://studio-b.local:8790/static/icon.png");
}

TEST(AppWiring, GivingUpEndsTheIntroBeforeTheConnectPage) {
  fake::FakeController controller;
  auto& p = controller.p;
  p.bundle.resources["intro.html"] = p.environment.home / "intro.html";
  controller.launch();
  ASSERT_TRUE(p.http.respond(kLocalProbe, std::nullopt));
  p.queue.runPending();
  EXPECT_EQ(controller.app->introOverlay().view(), nullptr);
  // find gives the index of the intro's fade in the log. The connect page must be loaded after it,
  // at a larger index.
  const int fade = p.log.find("intro1.animateAlpha");
  ASSERT_GE(fade, 0);
  EXPECT_GT(p.log.find("web.loadHTMLString", fade), fade);
}

TEST(AppWiring, WhileReconnectingReloadWakeAndTheNetworkTryAtOnce) {
  // Captureless lambdas turn into plain function pointers, so the three triggers fit one vector.
  const std::vector<std::pair<const char*, void (*)(AppDelegate&)>> triggers = {
      {"reload", [](AppDelegate& a) { a.reloadWeb(); }},
      {"wake", [](AppDelegate& a) { a.systemDidWake(); }},
      {"network", [](AppDelegate& a) { a.networkDidBecomeAvailable(); }},
  };
  for (const auto& [name, trigger] : triggers) {
    SCOPED_TRACE(name);
    fake::FakeController c;
    c.launch();
    c.p.http.respond(kLocalProbe, platform::HttpResponse{200, ""});
    c.p.queue.runPending();
    // A refused navigation puts the controller into reconnecting. Each trigger must then send
    // exactly one probe at once, without reloading from the origin.
    c.web().failNavigation("http://127.0.0.1:8790/", platform::LoadFailure::Refused);
    ASSERT_TRUE(c.app->reconnect().reconnecting());
    trigger(*c.app);
    EXPECT_EQ(c.p.http.pendingFor(kLocalProbe), 1u);
    EXPECT_FALSE(c.p.log.has("web.reloadFromOrigin"));
  }
  // Waking up on the connect page looks for a server again.
  fake::FakeController c;
  c.launch();
  // The only probe gets no answer and no other host is set, so the connection is left asking on
  // the connect page.
  c.p.http.respond(kLocalProbe, std::nullopt);
  c.p.queue.runPending();
  ASSERT_TRUE(c.app->connection().asking());
  c.app->systemDidWake();
  EXPECT_EQ(c.p.http.pendingFor(kLocalProbe), 1u);
}

}  // namespace
}  // namespace mw
