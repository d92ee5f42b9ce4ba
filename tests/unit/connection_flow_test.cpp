#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "app/app_delegate.h"
#include "server/suite_server.h"
#include "support/fake/fake_controller.h"
#include "support/fake/fake_platform.h"

namespace mw {
namespace {

using fake::FakePlatform;
using fake::FakeWebView;
using platform::HttpFailure;
using platform::HttpResponse;
using platform::HttpResult;

constexpr const char* kLocalProbe = "http://127.0.0.1:8790/static/icon.png";
constexpr const char* kRemoteProbe = "http://studio-b.local:8790/static/icon.png";
constexpr const char* kReadiness = "window.mwReady && mwReady()";

const HttpResponse ok{200, ""};

class ConnectionFlowTest : public testing::Test, protected fake::FakeController {
 protected:

  void withIntroPage() { p.bundle.resources["intro.html"] = p.environment.home / "intro.html"; }


  std::string studioDir() const { return p.environment.home.string() + "/Desktop/Marlwick/studio"; }

  // Answers the one outstanding probe of this Mac and lets the main queue act on it.
  void answerLocalProbe(std::optional<HttpResponse> response) {
    ASSERT_EQ(p.http.pendingFor(kLocalProbe), 1u);
    p.http.respond(kLocalProbe, std::move(response));
    p.queue.runPending();
  }

  std::size_t requestsFor(const std::string& url) const {
    std::size_t n = 0;
    for (const auto& request : p.http.sent) n += request.url == url;
    return n;
  }
};

TEST_F(ConnectionFlowTest, ThisMacAnswersBaseStaysLocalNothingSavedPageLoadedAndPolledAtOnce) {
  platform::Cookie login;
  login.name = "dadezaz";
  login.value = "tok";
  login.domain = "127.0.0.1";
  p.cookies.cookies.push_back(login);
  launch();

  answerLocalProbe(ok);

  EXPECT_EQ(values.BASE, "http://127.0.0.1:8790");
  EXPECT_EQ(SuiteServer::saved(p.environment), std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(SuiteServer::file(p.environment)));
  EXPECT_EQ(app->suiteSession()->host(), "127.0.0.1");
  ASSERT_EQ(web().requests.size(), 1u);
  EXPECT_EQ(web().requests[0].url, "http://127.0.0.1:8790");
  EXPECT_EQ(web().requests[0].policy, platform::CachePolicy::UseProtocolCachePolicy);
  EXPECT_DOUBLE_EQ(web().requests[0].timeout, 60.0);
  EXPECT_TRUE(app->introOverlay().introReady());
  // The first poll runs now, not at the timer's first tick 15 seconds after launch.
  EXPECT_EQ(p.queue.now(), 0);
  EXPECT_EQ(requestsFor("http://127.0.0.1:8790/api/projects"), 1u);
}

TEST(ConnectionFlowAdoptionTest, StudioPageIsRequestedOnlyOnceTheSharedLoginIsInTheStore) {
  for (bool overlay : {true, false}) {
    SCOPED_TRACE(overlay ? "intro showing" : "no intro");
    fake::FakeController controller;
    auto& p = controller.p;
    auto& app = controller.app;
    if (overlay) p.bundle.resources["intro.html"] = p.environment.home / "intro.html";
    controller.launch();
    controller.writeSuiteSession("shared-login");
    auto& web = *static_cast<FakeWebView*>(app->web());

    app->connection().use("127.0.0.1");

    // Readiness comes at once; the page and the first poll wait for the cookie store.
    EXPECT_TRUE(app->introOverlay().introReady());
    EXPECT_TRUE(web.requests.empty());
    EXPECT_EQ(p.log.count("cookies.getAllCookies"), 1u);  // the adoption's
    if (overlay) {
      auto& intro = *static_cast<FakeWebView*>(app->introOverlay().view());
      EXPECT_EQ(intro.scripts, std::vector<std::string>{kReadiness});
    } else {
      EXPECT_EQ(app->introOverlay().view(), nullptr);
      EXPECT_FALSE(p.log.has(std::string("web.evaluateJavaScript ") + kReadiness));
    }

    p.queue.runPending();
    ASSERT_EQ(web.requests.size(), 1u);
    EXPECT_LT(p.log.find("cookies.setCookie"), p.log.find("web.loadRequest http://127.0.0.1:8790"));
    ASSERT_EQ(p.cookies.cookies.size(), 1u);
    EXPECT_EQ(p.cookies.cookies[0].value, "shared-login");
    EXPECT_EQ(p.cookies.cookies[0].domain, "127.0.0.1");
    // The first poll already carries the adopted login, so the badge is right from the start.
    std::vector<platform::HttpRequest> polls;
    for (const auto& r : p.http.sent)
      if (r.url == "http://127.0.0.1:8790/api/projects") polls.push_back(r);
    ASSERT_EQ(polls.size(), 1u);
    EXPECT_EQ(
        polls[0].headers,
        (std::vector<std::pair<std::string, std::string>>{{"Cookie", "dadezaz=shared-login"}}));
  }
}

TEST(ConnectionFlowRemoteTest, RemoteHostBecomesBaseAndIsRemembered) {
  for (bool fromBundle : {false, true}) {
    SCOPED_TRACE(fromBundle ? "listed in the bundle" : "remembered");
    FakePlatform p;
    ProgramValues values;
    if (fromBundle)
      p.bundle.setString("MWHosts", "studio-b.local");
    else
      SuiteServer::save(p.environment, "studio-b.local");
    auto app = std::make_shared<AppDelegate>(p.platform, values);
    p.app.setDelegate(app.get());
    p.app.run();

    ASSERT_TRUE(p.http.respond(kLocalProbe, std::nullopt));
    ASSERT_TRUE(p.http.respond(kRemoteProbe, ok));
    p.queue.runPending();

    EXPECT_EQ(values.BASE, "http://studio-b.local:8790");
    EXPECT_EQ(SuiteServer::saved(p.environment), "studio-b.local");
    EXPECT_EQ(app->suiteSession()->host(), "studio-b.local");
    auto& web = *static_cast<FakeWebView*>(app->web());
    ASSERT_EQ(web.requests.size(), 1u);
    EXPECT_EQ(web.requests[0].url, "http://studio-b.local:8790");
  }
}

TEST_F(ConnectionFlowTest, NoServerAndNoStudioFolderRemovesIntroAndAsks) {
  withIntroPage();
  launch();
  ASSERT_NE(app->introOverlay().view(), nullptr);

  answerLocalProbe(std::nullopt);

  EXPECT_EQ(app->introOverlay().view(), nullptr);
  const int fade = p.log.find("intro1.animateAlpha");
  ASSERT_GE(fade, 0);
  EXPECT_GT(p.log.find("web.loadHTMLString", fade), fade);
  ASSERT_EQ(web().htmlLoads.size(), 2u);
  EXPECT_EQ(web().htmlLoads[1],
            SuiteServer::askPage(p.environment, p.bundle, "Marlwick Studio", std::nullopt));
  EXPECT_EQ(values.BASE, "http://127.0.0.1:8790");
  EXPECT_FALSE(app->introOverlay().introReady());
  EXPECT_TRUE(p.processes.runs.empty());
  EXPECT_TRUE(web().requests.empty());
}

// Discovery finds nothing, the service's first probe fails, the agent is installed and the
// wait's probe number `upOnProbe` (counting from 1) is the first to get 200.
struct StartCase {
  const char* name;
  int upOnProbe;
};

TEST(ConnectionFlowServiceTest, NoServerWithStudioFolderStartsTheServiceAndUsesThisMac) {
  const StartCase cases[] = {{"comes up during the wait", 3}, {"comes up on the last probe", 41}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakePlatform p;
    ProgramValues values;
    p.bundle.resources["intro.html"] = p.environment.home / "intro.html";
    std::filesystem::create_directories(p.environment.home / "Desktop/Marlwick/studio");
    auto app = std::make_shared<AppDelegate>(p.platform, values);
    p.app.setDelegate(app.get());
    p.app.run();

    ASSERT_TRUE(p.http.respond(kLocalProbe, std::nullopt));  // discovery
    p.queue.runPending();
    EXPECT_TRUE(p.processes.runs.empty());                   // not before the first probe fails
    ASSERT_TRUE(p.http.respond(kLocalProbe, std::nullopt));  // the service's first probe
    p.queue.runPending();

    const std::string plist = app->service().plistPath();
    EXPECT_EQ(p.processes.runs,
              (std::vector<std::vector<std::string>>{{"bootout", "gui/501/app.marlwick.studio"},
                                                     {"bootstrap", "gui/501", plist}}));
    EXPECT_TRUE(std::filesystem::exists(plist));

    int probes = 0;
    while (p.http.pendingFor(kLocalProbe) == 1) {
      ++probes;
      const bool up = probes == c.upOnProbe;
      p.http.respond(kLocalProbe, up ? std::optional<HttpResponse>(ok) : std::nullopt);
      p.queue.runPending();
      if (up) break;
      p.queue.advance(0.5);
    }
    EXPECT_EQ(probes, c.upOnProbe);

    // The same as discovery answering this Mac.
    EXPECT_EQ(values.BASE, "http://127.0.0.1:8790");
    EXPECT_EQ(SuiteServer::saved(p.environment), std::nullopt);
    EXPECT_TRUE(app->introOverlay().introReady());
    auto& web = *static_cast<FakeWebView*>(app->web());
    ASSERT_EQ(web.requests.size(), 1u);
    EXPECT_EQ(web.requests[0].url, "http://127.0.0.1:8790");
    ASSERT_NE(app->introOverlay().view(), nullptr);  // the intro ends on its own, not on success
    EXPECT_EQ(static_cast<FakeWebView*>(app->introOverlay().view())->scripts,
              std::vector<std::string>{kReadiness});
    p.queue.advance(5);
    EXPECT_EQ(p.http.pendingFor(kLocalProbe), 0u);
  }
}

TEST_F(ConnectionFlowTest, ServiceThatNeverAnswersEndsInTheMessageNamingTheLog) {
  withIntroPage();
  std::filesystem::create_directories(studioDir());
  launch();
  answerLocalProbe(std::nullopt);  // discovery
  answerLocalProbe(std::nullopt);  // the service's first probe

  int probes = 0;
  while (p.http.pendingFor(kLocalProbe) == 1) {
    ++probes;
    p.http.respond(kLocalProbe, std::nullopt);
    p.queue.runPending();
    p.queue.advance(0.5);
  }
  EXPECT_EQ(probes, 41);
  p.queue.advance(5);
  EXPECT_EQ(p.http.pendingFor(kLocalProbe), 0u);

  EXPECT_EQ(app->introOverlay().view(), nullptr);
  const int fade = p.log.find("intro1.animateAlpha");
  ASSERT_GE(fade, 0);
  EXPECT_GT(p.log.find("web.loadHTMLString", fade), fade);
  ASSERT_EQ(web().htmlLoads.size(), 2u);
  EXPECT_EQ(web().htmlLoads[1],
            "<body style='font:15px -apple-system;background:Canvas;color:CanvasText;"
            "padding:40px;white-space:pre-wrap'>Couldn't start Marlwick Studio.\n\nCheck " +
                studioDir() + "/data/studio.log</body>");
  EXPECT_FALSE(app->introOverlay().introReady());
  EXPECT_TRUE(web().requests.empty());
}

constexpr const char* kForeignListenerPage =
    "<body style='font:15px -apple-system;background:Canvas;color:CanvasText;padding:40px;"
    "white-space:pre-wrap'>Another user's program holds port 8790 on this computer.\n\n"
    "Marlwick Studio sends it nothing, and your Studio service can't start while that program "
    "keeps the port. Once it has let go, choose Restart Studio Service.</body>";

// Another user's program on this Mac's Studio port: the loader sends it nothing, so discovery
// finds no server; the service could not take the port, so it is installed (to start once the
// port is free) but not waited for, and the message says at once who holds the port.
TEST_F(ConnectionFlowTest, AnotherUsersProgramOnTheStudioPortIsNamedAtOnceWithoutAWait) {
  withIntroPage();
  std::filesystem::create_directories(studioDir());
  p.environment.foreignListeners = {{"127.0.0.1", 8790}};
  launch();
  ASSERT_TRUE(p.http.respond(kLocalProbe, HttpResult::failed(HttpFailure::ForeignListener)));
  p.queue.runPending();

  EXPECT_TRUE(std::filesystem::exists(app->service().plistPath()));
  EXPECT_EQ(p.processes.runs.size(), 2u);  // bootout, bootstrap
  EXPECT_EQ(p.http.pendingFor(kLocalProbe), 0u);
  EXPECT_EQ(app->introOverlay().view(), nullptr);
  ASSERT_FALSE(web().htmlLoads.empty());
  EXPECT_EQ(web().htmlLoads.back(), kForeignListenerPage);
  EXPECT_TRUE(web().requests.empty());
}

// The port changes hands during the wait for the service: the wait ends in the same message.
TEST_F(ConnectionFlowTest, APortTakenByAnotherUserDuringTheWaitIsNamedInTheMessage) {
  std::filesystem::create_directories(studioDir());
  launch();
  answerLocalProbe(std::nullopt);  // discovery
  answerLocalProbe(std::nullopt);  // the service's first probe
  p.environment.foreignListeners = {{"127.0.0.1", 8790}};
  while (p.http.pendingFor(kLocalProbe) == 1) {
    p.http.respond(kLocalProbe, HttpResult::failed(HttpFailure::ForeignListener));
    p.queue.runPending();
    p.queue.advance(0.5);
  }
  ASSERT_FALSE(web().htmlLoads.empty());
  EXPECT_EQ(web().htmlLoads.back(), kForeignListenerPage);
}

// The web engine makes its own connections: a Studio page on a loopback port that another
// user's program took after discovery found this user's service there is not requested.
TEST_F(ConnectionFlowTest, TheStudioPageIsNotRequestedFromAPortAnotherUserHasTaken) {
  launch();
  p.environment.foreignListeners = {{"127.0.0.1", 8790}};
  answerLocalProbe(ok);

  EXPECT_TRUE(web().requests.empty());
  ASSERT_FALSE(web().htmlLoads.empty());
  EXPECT_EQ(web().htmlLoads.back(), kForeignListenerPage);
  EXPECT_EQ(requestsFor("http://127.0.0.1:8790/api/projects"), 0u);
}

TEST_F(ConnectionFlowTest, MessagePageKeepsPlainTextAndNeverBecomesMarkup) {
  const std::pair<std::string, std::string> cases[] = {
      {"first line\nsecond line", "first line\nsecond line"},
      {"Couldn't reach \"Studio\"", "Couldn't reach \"Studio\""},
      {"<b>Design & Co</b>", "&lt;b&gt;Design &amp; Co&lt;/b&gt;"},
  };
  launch();
  for (const auto& [message, shown] : cases) {
    app->connection().showMessage(message);
    EXPECT_EQ(web().htmlLoads.back(),
              "<body style='font:15px -apple-system;background:Canvas;color:CanvasText;"
              "padding:40px;white-space:pre-wrap'>" +
                  shown + "</body>");
  }
}

}  // namespace
}  // namespace mw
