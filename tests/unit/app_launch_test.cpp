#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>

#include "app/app_delegate.h"
#include "support/fake/fake_controller.h"
#include "support/fake/fake_platform.h"

namespace mw {
namespace {

using fake::FakePlatform;
using fake::FakeWebView;
using fake::FakeWindow;

constexpr const char* kLocalProbe = "http://127.0.0.1:8790/static/icon.png";

platform::Cookie login(const std::string& value, const std::string& domain) {
  platform::Cookie cookie;
  cookie.name = "dadezaz";
  cookie.value = value;
  cookie.domain = domain;
  return cookie;
}

class AppLaunchTest : public testing::Test, protected fake::FakeController {
 protected:


};

TEST_F(AppLaunchTest, ControllerStartsEmpty) {
  EXPECT_EQ(app->window(), nullptr);
  EXPECT_EQ(app->web(), nullptr);
  EXPECT_EQ(app->introOverlay().view(), nullptr);
  EXPECT_FALSE(app->introOverlay().introReady());
  EXPECT_EQ(app->statusPoller().timer(), nullptr);
  EXPECT_EQ(app->suiteSession(), nullptr);
  EXPECT_TRUE(app->statusPoller().lastStatus().empty());
  EXPECT_EQ(values.BASE, "http://127.0.0.1:8790");
  EXPECT_EQ(values.PORT, 8790);
  EXPECT_EQ(values.AGENT_LABEL, "app.marlwick.studio");
  EXPECT_EQ(values.HQ_APP, "/Applications/Marlwick Management Console.app");
}

TEST_F(AppLaunchTest, LaunchRunsMenuWindowPermissionThenDiscoveryThenTimer) {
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
  const std::set<std::string> wanted(landmarks.begin(), landmarks.end());
  std::vector<std::string> seen;
  std::copy_if(p.log.calls.begin(), p.log.calls.end(), std::back_inserter(seen),
               [&](const std::string& call) { return wanted.count(call) > 0; });
  EXPECT_EQ(seen, landmarks);

  ASSERT_EQ(p.http.sent.size(), 1u);
  EXPECT_DOUBLE_EQ(p.http.sent[0].timeoutSeconds, 1.0);

  ASSERT_NE(app->web(), nullptr);
  ASSERT_NE(app->window(), nullptr);
  ASSERT_NE(app->suiteSession(), nullptr);
  EXPECT_EQ(app->introOverlay().view(), nullptr);  // no intro page in this bundle
  ASSERT_NE(app->statusPoller().timer(), nullptr);
  EXPECT_TRUE(app->statusPoller().timer()->isValid());
  EXPECT_FALSE(app->introOverlay().introReady());
}

TEST_F(AppLaunchTest, PollTimerTicksEveryFifteenSecondsAgainstInitialBaseWithoutAServer) {
  launch();  // discovery never answers
  p.log.clear();

  p.queue.advance(14.9);
  EXPECT_EQ(p.log.count("cookies.getAllCookies"), 0u);
  EXPECT_EQ(p.dock.changes, 0);

  // First tick: no login cookie, so nothing is requested and the badge is removed.
  p.queue.advance(0.1);
  EXPECT_EQ(p.log.count("cookies.getAllCookies"), 1u);
  EXPECT_EQ(p.dock.changes, 1);
  EXPECT_EQ(p.dock.badge, std::nullopt);

  // Second tick, with a login for this Mac: the projects are asked of the initial BASE.
  p.cookies.cookies.push_back(login("tok", "127.0.0.1"));
  p.queue.advance(15);
  EXPECT_EQ(p.log.count("cookies.getAllCookies"), 2u);
  ASSERT_EQ(p.http.sent.size(), 2u);
  EXPECT_EQ(p.http.sent.back().url, "http://127.0.0.1:8790/api/projects");
}

TEST_F(AppLaunchTest, ReopenShowsTheSameWindowAndActivatesWhateverIsVisible) {
  launch();
  FakeWindow* const first = &window();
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
  app->suiteSession()->adopt([](bool) {});
  p.queue.runPending();
  ASSERT_TRUE(app->suiteSession()->ready());

  // A folder in the file's place: the copy of the new login fails.
  const auto file = p.environment.home / "Library/Application Support/Marlwick/suite-session";
  std::filesystem::create_directories(file);
  p.cookies.put(login("signed-in", "127.0.0.1"));
  p.queue.runPending();
  EXPECT_EQ(app->suiteSession()->known(), std::nullopt);

  std::filesystem::remove(file);
  p.app.terminate();
  std::ifstream in(file, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "signed-in");
  EXPECT_EQ(app->suiteSession()->known(), "signed-in");
}

TEST_F(AppLaunchTest, BecomingActiveBeforeTheWindowExistsDoesNothing) {
  writeSuiteSession("tok");
  app->applicationDidBecomeActive();
  p.queue.runPending();
  EXPECT_TRUE(p.log.calls.empty());
}

struct ActivationCase {
  const char* name;
  std::optional<std::string> shownUrl;  // none: keep the starting page
  std::string base;
  std::string sessionHost;
  std::optional<std::string> sharedValue;
  std::vector<platform::Cookie> store;
  bool adopts;
  bool reloads;
};

TEST(AppActivationTest, AdoptsOnlyOnTheStudioPageOfBaseAndReloadsOnlyWhenACookieWasInstalled) {
  // clang-format off
  const ActivationCase cases[] = {
      {"starting page", std::nullopt, "http://127.0.0.1:8790", "127.0.0.1", "tok", {}, false,
       false},
      {"foreign page", "https://example.com/", "http://127.0.0.1:8790", "127.0.0.1", "tok", {},
       false, false},
      {"studio page, cookie installed", "http://127.0.0.1:8790/", "http://127.0.0.1:8790",
       "127.0.0.1", "tok", {}, true, true},
      {"studio page, nothing shared", "http://127.0.0.1:8790/projects", "http://127.0.0.1:8790",
       "127.0.0.1", std::nullopt, {}, true, false},
      {"studio page, store already in step", "http://127.0.0.1:8790/", "http://127.0.0.1:8790",
       "127.0.0.1", "tok", {login("tok", "127.0.0.1")}, true, false},
      {"engine reports the host in lower case", "http://studio-a.local:8790/",
       "http://Studio-A.local:8790", "Studio-A.local", "tok", {}, true, true},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake::FakeController controller;
    auto& p = controller.p;
    auto& values = controller.values;
    auto& app = controller.app;
    controller.launch();
    if (c.sharedValue) {
      controller.writeSuiteSession(*c.sharedValue);
    }
    p.cookies.cookies = c.store;
    values.BASE = c.base;
    app->suiteSession()->setHost(c.sessionHost);
    auto& web = *static_cast<FakeWebView*>(app->web());
    if (c.shownUrl) web.currentUrl = *c.shownUrl;
    p.log.clear();

    app->applicationDidBecomeActive();
    p.queue.runPending();

    EXPECT_EQ(p.log.count("cookies.getAllCookies") > 0, c.adopts);
    EXPECT_EQ(p.log.count("web.reload"), c.reloads ? 1u : 0u);
    EXPECT_FALSE(p.log.has("web.reloadFromOrigin"));
  }
}

}  // namespace
}  // namespace mw
