/*
 * Tests MainView on a MainViewRig: its setup, which page's channel hears a script message, which
 * URLs count as the server in use, cookie adoption and reload on activation, navigation and pop-up
 * policy, what a LoadWatcher is told, downloads and panels. serverChosen must come before Studio
 * loads are taken, and hosts compare without regard to case. Most tests are tables of cases, and
 * most of those build a fresh rig for each case. Results are read from the fake web view,
 * workspace, log, alerts and queue.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/main_view.h"
#include "support/fake/part_rig.h"
#include "web/pages.h"
#include "web/panels.h"

namespace mw {
namespace {

using fake::FakeWebView;
using fake::MainViewRig;
using platform::NavigationDecision;

using fake::loginCookie;

// Records what the view tells the part that stays with the Studio.
struct RecordingWatcher : MainView::LoadWatcher {
  // Records the URL and the whole error, and hands back showsOwnPage, which is true in every test
  // here.
  bool studioLoadFailed(const platform::NavigationError& error) override {
    failures.push_back(error.url);
    errors.push_back(error);
    return showsOwnPage;
  }
  void studioPageLoaded() override { ++loaded; }
  // Gets the Studio URL shown when the web process ended, or nullopt when a page of the program's
  // own was showing.
  void webProcessDied(const std::optional<std::string>& studioUrl) override {
    deaths.push_back(studioUrl);
  }
  bool showsOwnPage = true;
  std::vector<std::string> failures;
  std::vector<platform::NavigationError> errors;
  int loaded = 0;
  std::vector<std::optional<std::string>> deaths;
};

TEST(MainView, BuildsItsViewSessionAndContainerAndShowsTheStartingPage) {
  MainViewRig r;
  auto& web = r.web();
  // Construction alone sets up the view; no serverChosen or load is needed before these checks.
  EXPECT_TRUE(web.options.persistentDataStore);
  EXPECT_EQ(web.uiDelegate, &r.view);
  EXPECT_EQ(web.navigationDelegate, &r.view);
  EXPECT_EQ(web.backForwardGestures, false);
  // The session watches the view's own cookie store.
  EXPECT_EQ(&web.cookieStore(), &r.p.cookies);
  EXPECT_EQ(r.p.cookies.observers,
            std::vector<platform::CookieStoreObserver*>{&r.view.suiteSession()});
  auto& container = static_cast<fake::FakeContainerView&>(r.view.container());
  EXPECT_EQ(container.subviews, std::vector<platform::View*>{&web});
  // The program's page script runs in its own world, never in the pages' world; the guard that
  // keeps frames of other origins from opening panels runs first in every frame.
  ASSERT_EQ(web.userScripts.size(), 2u);
  EXPECT_EQ(web.userScripts[0].source, pages::pageScript());
  EXPECT_EQ(web.userScripts[0].world, platform::ScriptWorld::Program);
  EXPECT_EQ(web.userScripts[0].injection, platform::ScriptInjection::TopFrameWhenParsed);
  EXPECT_EQ(web.userScripts[1].source, panels::foreignFramePanels());
  EXPECT_EQ(web.userScripts[1].world, platform::ScriptWorld::Page);
  EXPECT_EQ(web.userScripts[1].injection, platform::ScriptInjection::EveryFrameFirst);
  // The starting page is loaded as one HTML string at construction, and shownPage reports it.
  EXPECT_EQ(web.htmlLoads, std::vector<std::string>{pages::starting().html});
  EXPECT_EQ(r.view.shownPage(), pages::Kind::Starting);
}

// A channel answers only while the page owning it is both the page asked for and the page the web
// view shows.
TEST(MainView, AChannelAnswersOnlyThePageThatOwnsItWhileItShows) {
  MainViewRig r;
  std::vector<std::string> heard;
  // Both handlers are registered in the program world, out of reach of the pages' scripts.
  r.view.addChannel("mwserver", [&](const nlohmann::json& body) { heard.push_back(body.dump()); });
  r.view.addChannel("mwreconnect", [&](const nlohmann::json&) { heard.push_back("reconnect"); });
  EXPECT_EQ(r.web().handlerWorlds["mwserver"], platform::ScriptWorld::Program);
  EXPECT_EQ(r.web().handlerWorlds["mwreconnect"], platform::ScriptWorld::Program);

  // The connect page owns the channel named in its options; the crash page owns the one passed to
  // crashed().
  const pages::Page connect = pages::connect({.app = "Marlwick Studio", .channel = "mwserver"});
  struct Case {
    const char* name;
    std::function<void()> show;
    const char* channel;
    bool heard;
  };
  const std::vector<Case> cases = {
      {"starting page", [&] { r.view.show(pages::starting()); }, "mwserver", false},
      {"connect page", [&] { r.view.show(connect); }, "mwserver", true},
      {"connect page, another channel", [&] { r.view.show(connect); }, "mwreconnect", false},
      {"crash page", [&] { r.view.show(pages::crashed("mwreconnect")); }, "mwreconnect", true},
      {"crash page, the server channel", [&] { r.view.show(pages::crashed("mwreconnect")); },
       "mwserver", false},
      // A Studio page, and a frame in it, never reach a channel of ours.
      {"Studio page", [&] { r.showStudio("127.0.0.1"); }, "mwserver", false},
      {"Studio page after the connect page",
       [&] {
         r.view.show(connect);
         r.showStudio("127.0.0.1");
       },
       "mwserver", false},
      // The connect page was asked for, but the view went elsewhere meanwhile.
      {"connect page left by the view",
       [&] {
         r.view.show(connect);
         // Changing the URL without show() checks that the view goes by what is shown now, not
         // only by the page it last asked for.
         r.web().currentUrl = "http://127.0.0.1:8790/";
       },
       "mwserver", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    heard.clear();
    c.show();
    r.web().postMessage(c.channel, "127.0.0.3");
    // Each case expects the handler to run once or not at all.
    EXPECT_EQ(heard.size(), c.heard ? 1u : 0u);
  }
}

TEST(MainView, LoadsOnlyPagesOfTheServerInUseAndKnowsWhatItShows) {
  MainViewRig r;
  // No server is chosen yet, so this load sends no request.
  r.view.loadStudio("http://studio-b.local:8790/");  // not the server in use
  EXPECT_TRUE(r.web().requests.empty());

  // The host is chosen in mixed case and asked for in lower case, and the load still goes out with
  // a 60-second timeout.
  r.view.serverChosen(r.server("Studio-B.local"));
  r.view.loadStudio("http://studio-b.local:8790/");
  ASSERT_EQ(r.web().requests.size(), 1u);
  EXPECT_EQ(r.web().requests[0].url, "http://studio-b.local:8790/");
  EXPECT_DOUBLE_EQ(r.web().requests[0].timeout, 60.0);
  EXPECT_TRUE(r.view.showsServerInUse());
  // shownPage is nullopt while a Studio page rather than one of the program's own pages shows.
  EXPECT_EQ(r.view.shownPage(), std::nullopt);

  // Hosts compare as DNS does; this machine under another name is not the server in use.
  EXPECT_TRUE(r.view.onServerInUse("https://STUDIO-B.local/x"));
  EXPECT_FALSE(r.view.onServerInUse("http://127.0.0.1:8790/"));
  EXPECT_FALSE(r.view.onServerInUse("about:blank"));
  EXPECT_FALSE(r.view.onServerInUse(std::nullopt));
}

// Adoption means reading the cookie store, and it happens only on a Studio page of the server in
// use. A reload follows only when the shared login in the suite-session file is not yet in the
// store.
TEST(MainView, ActivationAdoptsOnlyOnTheStudioPageAndReloadsOnlyWhenALoginWasInstalled) {
  struct Case {
    const char* name;
    std::optional<std::string> shownUrl;  // none: the starting page
    std::string server;
    std::optional<std::string> shared;
    std::vector<platform::Cookie> store;
    bool adopts;
    bool reloads;
  };
  const Case cases[] = {
      {"starting page", std::nullopt, "127.0.0.1", "tok", {}, false, false},
      {"foreign page", "https://example.com/", "127.0.0.1", "tok", {}, false, false},
      {"studio page, login installed", "http://127.0.0.1:8790/", "127.0.0.1", "tok", {}, true,
       true},
      {"studio page, nothing shared", "http://127.0.0.1:8790/projects", "127.0.0.1",
       std::nullopt, {}, true, false},
      {"studio page, store already in step", "http://127.0.0.1:8790/", "127.0.0.1", "tok",
       {loginCookie("tok", "127.0.0.1")}, true, false},
      {"engine reports the host in lower case", "http://studio-a.local:8790/", "Studio-A.local",
       "tok", {}, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MainViewRig r;
    if (c.shared) {
      const auto folder = r.p.environment.home / "Library/Application Support/Marlwick";
      std::filesystem::create_directories(folder);
      // The token file is written before serverChosen and setHost, which then find it.
      std::ofstream(folder / "suite-session") << *c.shared;
    }
    r.p.cookies.cookies = c.store;
    r.view.serverChosen(r.server(c.server));
    // The session's host keeps the chosen case, while the engine's URL is lower case, as the last
    // case checks.
    r.view.suiteSession().setHost(c.server);
    if (c.shownUrl) r.web().currentUrl = *c.shownUrl;
    r.p.log.clear();

    r.view.activated();
    // Adoption may run through the queue, so queued work runs before the log is counted.
    r.p.queue.runPending();

    EXPECT_EQ(r.p.log.count("cookies.getAllCookies") > 0, c.adopts);
    EXPECT_EQ(r.p.log.count("web.reload"), c.reloads ? 1u : 0u);
  }
}

// The second field of each action marks a click by the user and the optional third a redirect;
// only a clicked link to another site, not sent there by a server, opens outside.
TEST(MainView, NavigationsAwayOpenOutsideOnlyWhenTheUserAskedForAWebOrMailLink) {
  struct Case {
    const char* name;
    platform::NavigationAction action;
    NavigationDecision decision;
    bool opened;
  };
  const Case cases[] = {
      {"a Studio page", {"http://127.0.0.1:8790/x", true}, NavigationDecision::Allow, false},
      {"the server in use on another port", {"http://studio-b.local:9000/", true},
       NavigationDecision::Allow, false},
      {"a clicked link to another site", {"https://example.com/", true},
       NavigationDecision::Cancel, true},
      {"another site by a script", {"https://example.com/", false}, NavigationDecision::Cancel,
       false},
      // A server that sends the window on to another site does not open the browser.
      {"a redirect to another site", {"https://example.com/", true, true},
       NavigationDecision::Cancel, false},
      {"our own page", {"about:blank", false}, NavigationDecision::Allow, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MainViewRig r;
    r.view.serverChosen(r.server("studio-b.local"));
    // Each case runs on a fresh rig, so an external open from one case cannot fill the rate limit
    // for the next.
    EXPECT_EQ(r.view.decidePolicy(r.web(), c.action), c.decision);
    EXPECT_EQ(r.p.workspace.opened.size(), c.opened ? 1u : 0u);
  }
}

// createWebView never returns a view, even for Studio pages. It opens a URL outside only for web
// and mail links with a user gesture; file, smb, ssh, custom schemes, about:blank and a missing
// URL open nothing.
TEST(MainView, PopUpsNeverMakeAViewAndOpenOnlyWebAndMailLinksTheUserAskedFor) {
  struct Case {
    std::optional<std::string> url;
    bool userGesture;
    bool opened;
  };
  const Case cases[] = {
      {"https://example.com/", true, true},
      // Studio pages too: a pop-up never stays in the app.
      {"http://127.0.0.1:8790/projects/1", true, true},
      {"mailto:studio@example.com", true, true},
      {"https://example.com/", false, false},
      {"file:///etc/passwd", true, false},
      {"smb://fileserver/share", true, false},
      {"ssh://example.com", true, false},
      {"x-custom-handler:run", true, false},
      {"about:blank", true, false},
      {std::nullopt, true, false},
  };
  MainViewRig r;
  const int viewsBefore = r.p.views.webViewsMade;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url.value_or("<no url>"));
    r.p.workspace.opened.clear();
    // One rig serves every case, so each case first moves the clock a minute past the earlier
    // opens.
    r.p.queue.advance(60);  // out of the rate limit's reach
    EXPECT_EQ(r.view.createWebView(r.web(), {c.url, c.userGesture}), nullptr);
    EXPECT_EQ(r.p.workspace.opened.size(), c.opened ? 1u : 0u);
  }
  // No view is made and nothing loads in the main view, whatever the URL.
  EXPECT_EQ(r.p.views.webViewsMade, viewsBefore);
  EXPECT_TRUE(r.web().requests.empty());
}

TEST(MainView, APageCannotOpenMoreThanAFewLinksAMinute) {
  MainViewRig r;
  // Twenty clicked requests within the same minute open only externalOpensPerMinute links; a
  // minute later there is room for one more.
  for (int i = 0; i < 20; ++i) r.view.createWebView(r.web(), {"https://example.com/", true});
  EXPECT_EQ(r.p.workspace.opened.size(), std::size_t(MainView::externalOpensPerMinute));
  r.p.queue.advance(60);
  r.view.createWebView(r.web(), {"https://example.com/", true});
  EXPECT_EQ(r.p.workspace.opened.size(), std::size_t(MainView::externalOpensPerMinute) + 1);
}

TEST(MainView, TellsItsWatcherAboutStudioPagesOnly) {
  MainViewRig r;
  RecordingWatcher watcher;
  r.view.setLoadWatcher(&watcher);
  r.view.serverChosen(r.server("127.0.0.1"));

  // failNavigation's result is true only for the Studio URL, and only that failure reaches the
  // watcher.
  EXPECT_FALSE(r.web().failNavigation("https://example.com/", platform::LoadFailure::Refused));
  EXPECT_TRUE(r.web().failNavigation("http://127.0.0.1:8790/", platform::LoadFailure::Refused));
  EXPECT_EQ(watcher.failures, std::vector<std::string>{"http://127.0.0.1:8790/"});

  r.view.show(pages::starting());
  // Finishing the starting page does not count as a Studio page loaded; showStudio counts once.
  r.web().finishNavigation();
  EXPECT_EQ(watcher.loaded, 0);
  r.showStudio("127.0.0.1", "/projects");
  EXPECT_EQ(watcher.loaded, 1);

  // The first crash comes while /projects shows and the second on the starting page, giving the
  // URL and then nullopt.
  r.web().terminateWebContentProcess();
  r.view.show(pages::starting());
  r.web().terminateWebContentProcess();
  EXPECT_EQ(watcher.deaths, (std::vector<std::optional<std::string>>{
                                "http://127.0.0.1:8790/projects", std::nullopt}));
  // The watcher is declared after the rig and so is destroyed first; detaching it keeps the view
  // from holding a pointer to it.
  r.view.setLoadWatcher(nullptr);
}

// Server errors 500 and 503 and a missing page are not shown, and the watcher hears HttpError with
// the status. A 403, another site's error and a redirect within the Studio are shown. A redirect
// to another site is not shown and is reported as RedirectedAway with status 0.
TEST(MainView, AStudioPageThatIsMissingBrokenOrSentAwayIsNotShownAndItsWatcherHearsWhy) {
  using platform::LoadFailure;
  constexpr const char* kBase = "http://127.0.0.1:8790/";
  struct Case {
    const char* name;
    std::function<bool(FakeWebView&)> load;  // true: the engine went on with it
    bool shown;
    LoadFailure reason;  // what the watcher hears, when it is not shown
    int status;
  };
  const Case cases[] = {
      {"a Studio page", [](FakeWebView& w) { return w.answer(kBase, 200); }, true, {}, 0},
      {"a server error", [](FakeWebView& w) { return w.answer(kBase, 500); }, false,
       LoadFailure::HttpError, 500},
      {"an unavailable service", [](FakeWebView& w) { return w.answer(kBase, 503); }, false,
       LoadFailure::HttpError, 503},
      {"a missing page", [](FakeWebView& w) { return w.answer(kBase, 404); }, false,
       LoadFailure::HttpError, 404},
      // The Studio's own sign-in or refusal pages are its to show.
      {"a refusal", [](FakeWebView& w) { return w.answer(kBase, 403); }, true, {}, 0},
      {"another site's error",
       [](FakeWebView& w) { return w.answer("http://localhost:9000/", 500); },
       true,
       {},
       0},
      {"a redirect within the Studio",
       [](FakeWebView& w) { return w.redirect(kBase, "http://127.0.0.1:8790/projects"); },
       true,
       {},
       0},
      {"a redirect to another site",
       [](FakeWebView& w) { return w.redirect(kBase, "https://sso.example.com/login"); }, false,
       LoadFailure::RedirectedAway, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MainViewRig r;
    RecordingWatcher watcher;
    r.view.setLoadWatcher(&watcher);
    r.view.serverChosen(r.server("127.0.0.1"));
    EXPECT_EQ(c.load(r.web()), c.shown);
    ASSERT_EQ(watcher.errors.size(), c.shown ? 0u : 1u);
    if (!c.shown) {
      EXPECT_EQ(watcher.errors[0].reason, c.reason);
      EXPECT_EQ(watcher.errors[0].httpStatus, c.status);
      // firstUrl is the URL first asked for, also when a redirect led elsewhere.
      EXPECT_EQ(watcher.errors[0].firstUrl, kBase);
    }
    // Nothing a server sends the window on to is opened by itself.
    EXPECT_TRUE(r.p.workspace.opened.empty());
    r.view.setLoadWatcher(nullptr);
  }

  // With nobody to show a page in its place, the server's answer is shown as it is.
  MainViewRig r;
  r.view.serverChosen(r.server("127.0.0.1"));
  EXPECT_TRUE(r.web().answer(kBase, 500));
}

TEST(MainView, RefusesEveryDownload) {
  MainViewRig r;
  r.showStudio("127.0.0.1");
  // A download is refused whether it comes from the Studio or from another site.
  EXPECT_FALSE(r.web().startDownload("http://127.0.0.1:8790/export.zip"));
  EXPECT_FALSE(r.web().startDownload("https://example.com/setup.sh"));
}

TEST(MainView, PanelsAnswerOnceAfterTheyClose) {
  MainViewRig r;
  int alerts = 0;
  // The alert's completion runs exactly once, and the alert lists no buttons.
  r.view.runAlertPanel(r.web(), "Saved", [&] { ++alerts; });
  EXPECT_EQ(alerts, 1);
  ASSERT_EQ(r.p.alerts.shown.size(), 1u);
  EXPECT_EQ(r.p.alerts.shown[0].messageText, "Saved");
  EXPECT_TRUE(r.p.alerts.shown[0].buttons.empty());

  // Only the first button confirms; the second button and 0 both give false, and each confirm
  // panel answers exactly once with OK and Cancel shown.
  for (const auto& [answer, confirmed] : {std::pair{platform::firstButtonReturn, true},
                                          std::pair{platform::firstButtonReturn + 1, false},
                                          std::pair{0, false}}) {
    r.p.alerts.answer = answer;
    std::vector<bool> answers;
    r.view.runConfirmPanel(r.web(), "Delete?", [&](bool ok) { answers.push_back(ok); });
    EXPECT_EQ(answers, std::vector<bool>{confirmed});
    EXPECT_EQ(r.p.alerts.shown.back().buttons, (std::vector<std::string>{"OK", "Cancel"}));
  }
}

}  // namespace
}  // namespace mw
