/*
 * Drives the Reconnect part against fake platform pieces to check when a failure of the shown
 * Studio page is taken over and how the page is brought back. A run starts on a transport failure,
 * an error answer, a web content process death or a server loss reported from outside. Each try
 * probes the server's icon after a pause that doubles up to a cap, or after a fixed longer pause
 * while the window is hidden. A probe that gets any answer loads the failed page afresh. Answers
 * that would only repeat, such as a missing page or a redirect, get a message page and no timed
 * tries. Buttons post "retry" or "choose" on the reconnect channel, and time passes only through
 * the fake queue.
 */
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/reconnect.h"
#include "support/fake/fake_platform.h"
#include "support/fake/part_rig.h"

namespace mw {
namespace {

using platform::HttpResponse;
using platform::LoadFailure;

// Probes are counted by exact match on this URL, the icon of the Studio on this machine.
constexpr const char* kProbe = "http://127.0.0.1:8790/static/icon.png";
constexpr const char* kStudioPage = "http://127.0.0.1:8790/projects/7";

// Reconnect over a main view showing a Studio page of this machine, with the window on screen.
struct Shown : fake::ConnectionRig {
  // The part is built from the rig's platform, values, view and flow. The window is made
  // afterwards, so setWindow is called in the constructor body.
  Reconnect part{p.platform, values, view, flow};
  std::unique_ptr<platform::Window> win = p.views.makeWindow(1480, 940);

  Shown() {
    // Forwards the flow's server choice to the part, so a change of server in use reaches it. That
    // change is what ends a run in the server-change test.
    flow.onServerChosen([this](const ServerInUse& server) { part.serverChosen(server); });
    part.setWindow(win.get());
    window().visible = true;
    // Each test starts with a Studio page of this machine on screen, so its failures count as the
    // Studio's. Clearing the requests afterwards leaves only the part's own loads to check.
    showStudio("127.0.0.1", "/projects/7");
    web().requests.clear();
  }
  Reconnect& reconnect() { return part; }
  fake::FakeWindow& window() { return static_cast<fake::FakeWindow&>(*win); }
  std::size_t probes() const {
    std::size_t n = 0;
    for (const auto& r : p.http.sent) n += r.url == kProbe;
    return n;
  }
  // Lets the clock run to the next try and answers its probe.
  void nextTry(std::optional<HttpResponse> answer) {
    // Valid only while a try is scheduled. scheduledPause is empty once the Studio answers, as the
    // last-but-two test shows.
    const double pause = *reconnect().scheduledPause();
    p.queue.advance(pause);
    // Exactly one probe must be outstanding once the pause has passed, so a try that sent none, or
    // two, fails here.
    ASSERT_EQ(p.http.pendingFor(kProbe), 1u);
    // An empty optional means the probe got no response. runPending then delivers the verdict on
    // the main queue.
    p.http.respond(kProbe, answer);
    p.queue.runPending();
  }
};

TEST(Reconnect, OnlyAStudioPageLostForATransportReasonStartsReconnecting) {
  struct Case {
    std::string url;
    LoadFailure reason;
    bool handled;
  };
  // Five transport failures start a run. A cancelled load, any other failure, and any failure of a
  // page outside the Studio are left to the engine; the returned flag tells the web view which
  // case applied.
  const std::vector<Case> cases = {
      {kStudioPage, LoadFailure::Refused, true},
      {kStudioPage, LoadFailure::Reset, true},
      {kStudioPage, LoadFailure::HostNotFound, true},
      {kStudioPage, LoadFailure::TimedOut, true},
      {kStudioPage, LoadFailure::NoNetwork, true},
      // Stopped on purpose, or a failure that probing would not mend: the engine shows it.
      {kStudioPage, LoadFailure::Cancelled, false},
      {kStudioPage, LoadFailure::Other, false},
      // Not the Studio: another site's failure is not ours to mend.
      {"http://example.com/", LoadFailure::Refused, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    Shown s;
    const auto pagesBefore = s.web().htmlLoads.size();
    EXPECT_EQ(s.web().failNavigation(c.url, c.reason), c.handled);
    EXPECT_EQ(s.reconnect().reconnecting(), c.handled);
    // A handled failure loads exactly one page of the program's own, the reconnecting page. An
    // unhandled one loads none.
    EXPECT_EQ(s.web().htmlLoads.size(), pagesBefore + (c.handled ? 1 : 0));
  }
}

TEST(Reconnect, ThePageSaysWhatWasTriedAndWhyInPlainWords) {
  Shown s;
  s.web().failNavigation(kStudioPage, LoadFailure::Refused);
  EXPECT_EQ(s.view.shownPage(), pages::Kind::Reconnecting);
  const std::string page = fake::visibleText(s.web().htmlLoads.back());
  EXPECT_NE(page.find("can't reach the Studio"), std::string::npos);
  // The reason is given in lower-case words, and the local server is described as "this computer".
  EXPECT_NE(page.find("connection refused"), std::string::npos);
  EXPECT_NE(page.find("127.0.0.1 (this computer)"), std::string::npos);
  EXPECT_NE(page.find("Last tried at "), std::string::npos);
  EXPECT_NE(s.web().htmlLoads.back().find("data-post=\"retry\""), std::string::npos);
  EXPECT_NE(s.web().htmlLoads.back().find("data-post=\"choose\""), std::string::npos);

  // Each try updates the time in place, from the program's own script world.
  s.nextTry(std::nullopt);
  ASSERT_FALSE(s.web().scripts.empty());
  EXPECT_NE(s.web().scripts.back().find("Last tried at "), std::string::npos);
  // The time is updated by a script run in the program's own world, not by loading new HTML.
  EXPECT_EQ(s.web().scriptWorlds.back(), platform::ScriptWorld::Program);
}

TEST(Reconnect, PausesGrowFromHalfASecondToFiveAndTheFailedPageComesBack) {
  Shown s;
  s.web().failNavigation(kStudioPage, LoadFailure::Refused);
  std::vector<double> pauses;
  for (int i = 0; i < 6; ++i) {
    pauses.push_back(*s.reconnect().scheduledPause());
    s.nextTry(std::nullopt);
  }
  // Pauses double from 0.5 s and stop at 5: 0.5, 1, 2, 4, then 8 is capped to 5 and stays there.
  EXPECT_EQ(pauses, (std::vector<double>{0.5, 1, 2, 4, 5, 5}));
  // While the probe fails, the main view loads nothing; only probes go out.
  EXPECT_TRUE(s.web().requests.empty());

  // The server answers: the page that failed is loaded afresh, and nothing more is sent.
  s.nextTry(HttpResponse{404, ""});
  ASSERT_EQ(s.web().requests.size(), 1u);
  EXPECT_EQ(s.web().requests[0].url, kStudioPage);
  // The run ends once the fresh load finishes. No further probe goes out in the next sixty
  // seconds.
  s.web().finishNavigation();
  EXPECT_FALSE(s.reconnect().reconnecting());
  const auto sent = s.p.http.sent.size();
  s.p.queue.advance(60);
  EXPECT_EQ(s.p.http.sent.size(), sent);

  // A later loss starts again from the shortest pause.
  s.web().failNavigation(kStudioPage, LoadFailure::Reset);
  // The pause starts over at 0.5 for each new run rather than carrying on from 5.
  EXPECT_EQ(s.reconnect().scheduledPause(), 0.5);
}

TEST(Reconnect, AHiddenWindowTriesLessOften) {
  Shown s;
  s.window().visible = false;
  s.web().failNavigation(kStudioPage, LoadFailure::Refused);
  // A hidden window waits hiddenPause instead of the growing pause. The probe is checked one
  // second before that pause and again at it.
  EXPECT_EQ(s.reconnect().scheduledPause(), Reconnect::hiddenPause);
  s.p.queue.advance(Reconnect::hiddenPause - 1);
  EXPECT_EQ(s.probes(), 0u);
  s.p.queue.advance(1);
  EXPECT_EQ(s.probes(), 1u);
}

TEST(Reconnect, TryNowTriesAtOnceAndTheScheduledTryNoLongerGoesOut) {
  Shown s;
  s.web().failNavigation(kStudioPage, LoadFailure::Refused);
  // "retry" probes at once, without waiting out the scheduled pause.
  s.web().postMessage("mwreconnect", "retry");
  EXPECT_EQ(s.probes(), 1u);
  s.p.http.respond(kProbe, HttpResponse{200, ""});
  s.p.queue.runPending();
  ASSERT_EQ(s.web().requests.size(), 1u);
  // After ten seconds there is still only one probe: the scheduled try was cancelled rather than
  // left to fire as well.
  s.p.queue.advance(10);
  EXPECT_EQ(s.probes(), 1u);
}

TEST(Reconnect, WhenTheServerInUseChangesTheRunEnds) {
  Shown s;
  s.web().failNavigation(kStudioPage, LoadFailure::Refused);
  // runPending lets the flow's notice of the new server arrive before time passes the first pause,
  // so the run ends with no probe sent.
  s.flow.use("studio-b.local");
  s.p.queue.runPending();
  s.p.queue.advance(1);
  EXPECT_FALSE(s.reconnect().reconnecting());
  EXPECT_EQ(s.probes(), 0u);
}

TEST(Reconnect, ChoosingAnotherServerShowsTheConnectPage) {
  Shown s;
  s.web().failNavigation(kStudioPage, LoadFailure::HostNotFound);
  // "choose" ends the run and hands over to the flow, which asks for a server and shows the
  // connect page.
  s.web().postMessage("mwreconnect", "choose");
  EXPECT_FALSE(s.reconnect().reconnecting());
  EXPECT_TRUE(s.flow.asking());
  EXPECT_EQ(s.view.shownPage(), pages::Kind::Connect);
}

TEST(Reconnect, ADeadPageComesBackAndOneThatKeepsDyingStops) {
  Shown s;
  // One death: the Studio page is loaded afresh (a new load, never a reload).
  s.web().terminateWebContentProcess();
  ASSERT_EQ(s.web().requests.size(), 1u);
  EXPECT_EQ(s.web().requests[0].url, kStudioPage);
  EXPECT_FALSE(s.p.log.has("web.reload"));
  s.p.queue.advance(2);
  s.web().terminateWebContentProcess();
  EXPECT_EQ(s.web().requests.size(), 2u);
  // A third death in quick succession: a page with a button instead of a loop.
  s.p.queue.advance(2);
  s.web().terminateWebContentProcess();
  EXPECT_EQ(s.web().requests.size(), 2u);
  EXPECT_TRUE(s.reconnect().gaveUpAfterCrashes());
  EXPECT_NE(s.web().htmlLoads.back().find("keeps closing"), std::string::npos);
  s.web().postMessage("mwreconnect", "retry");
  ASSERT_EQ(s.web().requests.size(), 3u);
  EXPECT_EQ(s.web().requests[2].url, kStudioPage);

  // Deaths far apart are each mended.
  Shown t;
  // Deaths more than crashWindow apart are each mended: four deaths give four fresh loads and no
  // giving up.
  for (int i = 0; i < 4; ++i) {
    t.web().terminateWebContentProcess();
    t.p.queue.advance(Reconnect::crashWindow + 1);
  }
  EXPECT_EQ(t.web().requests.size(), 4u);
  EXPECT_FALSE(t.reconnect().gaveUpAfterCrashes());
}

TEST(Reconnect, AnErrorAnswerIsTriedAgainAsALostConnectionAndSaysTheStatusInWords) {
  Shown s;
  // A 500 for the Studio page is not let through (answer returns false). It starts a run like a
  // lost connection, and the page gives the status with its standard reason phrase.
  EXPECT_FALSE(s.web().answer(kStudioPage, 500));
  EXPECT_TRUE(s.reconnect().reconnecting());
  EXPECT_EQ(s.view.shownPage(), pages::Kind::Reconnecting);
  const std::string page = fake::visibleText(s.web().htmlLoads.back());
  EXPECT_NE(page.find("The Studio is having trouble"), std::string::npos) << page;
  EXPECT_NE(page.find("The Studio answered with an error (500 Internal Server Error)."),
            std::string::npos)
      << page;

  // The service answers its probe while the page still fails: the page is tried again, and the
  // pause grows as for a refused connection.
  s.nextTry(HttpResponse{200, ""});
  ASSERT_EQ(s.web().requests.size(), 1u);
  EXPECT_EQ(s.web().requests[0].url, kStudioPage);
  EXPECT_FALSE(s.web().answer(kStudioPage, 502));
  EXPECT_EQ(s.reconnect().scheduledPause(), 1.0);
  EXPECT_NE(fake::visibleText(s.web().htmlLoads.back()).find("(502 Bad Gateway)"),
            std::string::npos);

  // The Studio works again.
  s.nextTry(HttpResponse{200, ""});
  // A 200 answer is let through, and the run ends once that navigation finishes.
  EXPECT_TRUE(s.web().answer(kStudioPage, 200));
  s.web().finishNavigation();
  EXPECT_FALSE(s.reconnect().reconnecting());
}

TEST(Reconnect, AMissingPageOrARedirectAwayOrInACircleGetsAPageThatSaysSoWithAWayOn) {
  struct Case {
    const char* name;
    std::function<void(fake::FakeWebView&)> fail;
    std::string says;
  };
  // Each failure here would come back the same on retry, so it gets a message page with "retry"
  // and "choose" buttons and no timed tries.
  const std::vector<Case> cases = {
      {"a missing page", [](fake::FakeWebView& w) { w.answer(kStudioPage, 404); },
       "The Studio at 127.0.0.1 (this computer) has no page at http://127.0.0.1:8790/projects/7 "
       "(404 Not Found)."},
      {"a redirect to another site",
       [](fake::FakeWebView& w) {
         // The target contains & and angle brackets. The visible text must show it unchanged,
         // which checks escaping on the message page.
         w.redirect(kStudioPage, "https://sso.example.com/login?a=1&b=<2>");
       },
       "The Studio at 127.0.0.1 sent the window on to https://sso.example.com/login?a=1&b=<2>, "
       "which "
       "Marlwick Studio does not open by itself."},
      {"a circle of redirects",
       [](fake::FakeWebView& w) { w.failNavigation(kStudioPage, LoadFailure::TooManyRedirects); },
       "The Studio at 127.0.0.1 kept sending the window from one address to another, so "
       "Marlwick Studio stopped following it."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Shown s;
    c.fail(s.web());
    EXPECT_TRUE(s.reconnect().showsServerAnswer());
    EXPECT_FALSE(s.reconnect().reconnecting());
    EXPECT_EQ(s.view.shownPage(), pages::Kind::Message);
    const std::string& html = s.web().htmlLoads.back();
    EXPECT_NE(fake::visibleText(html).find(c.says), std::string::npos) << fake::visibleText(html);
    EXPECT_NE(html.find("data-post=\"retry\">Try again"), std::string::npos);
    EXPECT_NE(html.find("data-post=\"choose\">Choose another server\u2026"), std::string::npos);
    // The redirect target is not opened in another application: the workspace records no opens.
    EXPECT_TRUE(s.p.workspace.opened.empty());

    // The same answer would come back: nothing is tried by itself.
    s.p.queue.advance(120);
    EXPECT_EQ(s.probes(), 0u);
    EXPECT_TRUE(s.web().requests.empty());

    // "Try again" (or Reload) loads the Studio page afresh, where the load began.
    s.web().postMessage("mwreconnect", "retry");
    ASSERT_EQ(s.web().requests.size(), 1u);
    EXPECT_EQ(s.web().requests[0].url, kStudioPage);
    c.fail(s.web());
    EXPECT_TRUE(s.reconnect().showsServerAnswer());
    // tryNow acts like the posted "retry": one more fresh load of the Studio page.
    s.reconnect().tryNow();
    EXPECT_EQ(s.web().requests.size(), 2u);
    // The retried load fails the same way, so the message page is shown again before the next
    // step.
    c.fail(s.web());

    // "Choose another server…" shows the connect page.
    s.web().postMessage("mwreconnect", "choose");
    EXPECT_FALSE(s.reconnect().showsServerAnswer());
    EXPECT_EQ(s.view.shownPage(), pages::Kind::Connect);
  }
}

TEST(Reconnect, NothingRunsWhileTheStudioAnswers) {
  Shown s;
  const auto sent = s.p.http.sent.size();
  const auto pending = s.p.queue.pendingCount();
  s.web().finishNavigation();
  s.reconnect().tryNow();
  EXPECT_EQ(s.p.http.sent.size(), sent);
  EXPECT_EQ(s.p.queue.pendingCount(), pending);
  // While the Studio answers, tryNow does nothing: no probe, no queued task and no scheduled
  // pause.
  EXPECT_FALSE(s.reconnect().scheduledPause().has_value());
}

TEST(Reconnect, ThePageSaysSoWhenAnotherUsersProgramTookThePort) {
  Shown s;
  s.web().failNavigation(kStudioPage, LoadFailure::Refused);
  const double pause = *s.reconnect().scheduledPause();
  s.p.queue.advance(pause);
  // A probe that fails because another user's program holds the port is reported in words on the
  // page, and the run goes on.
  s.p.http.respond(kProbe, platform::HttpResult::failed(platform::HttpFailure::ForeignListener));
  s.p.queue.runPending();
  EXPECT_NE(fake::visibleText(s.web().htmlLoads.back()).find("Another user's program holds port 8790"),
            std::string::npos);
  EXPECT_TRUE(s.reconnect().reconnecting());
}

TEST(Reconnect, WhenTheStudioGoesFromUnderItsPageABannerSaysSoAndThePageStays) {
  Shown s;
  auto& container = static_cast<fake::FakeContainerView&>(s.view.container());
  // serverLost reports that the server went silent while its page is still shown. The part covers
  // the page with a banner rather than replacing it.
  s.reconnect().serverLost(s.server("127.0.0.1"));
  ASSERT_TRUE(container.banner.has_value());
  EXPECT_EQ(container.banner->text, "Can't reach the Studio. Trying again\u2026");
  EXPECT_EQ(container.banner->button, "Try now");
  EXPECT_TRUE(s.reconnect().reconnecting());
  // The page, and whatever is typed in it, stays.
  EXPECT_EQ(s.web().currentUrl, kStudioPage);
  const auto pages = s.web().htmlLoads.size();

  // Still away at the first try; "Try now" on the banner tries at once.
  s.nextTry(std::nullopt);
  // The banner's button probes at once, like "retry" on the reconnecting page.
  container.banner->pressed();
  ASSERT_EQ(s.p.http.pendingFor(kProbe), 1u);
  // Back: the banner goes, and the page is not loaded again.
  s.p.http.respond(kProbe, HttpResponse{200, ""});
  s.p.queue.runPending();
  // A successful probe removes the banner and ends the run with no load, so the page and whatever
  // was typed in it stay.
  EXPECT_FALSE(container.banner.has_value());
  EXPECT_FALSE(s.reconnect().reconnecting());
  EXPECT_TRUE(s.web().requests.empty());
  EXPECT_EQ(s.web().htmlLoads.size(), pages);
  s.p.queue.advance(60);
  // Two probes in all, the scheduled try and the pressed one, and none in the following minute.
  EXPECT_EQ(s.probes(), 2u);
}

TEST(Reconnect, TheBannerGivesWayWhenThePagesOwnLoadFailsAndOnlyStudioPagesGetIt) {
  Shown s;
  auto& container = static_cast<fake::FakeContainerView&>(s.view.container());
  s.reconnect().serverLost(s.server("127.0.0.1"));
  ASSERT_TRUE(container.banner.has_value());
  // When the page's own navigation then fails, the full reconnecting page replaces the banner.
  s.web().failNavigation(kStudioPage, LoadFailure::Refused);
  EXPECT_FALSE(container.banner.has_value());
  EXPECT_EQ(s.view.shownPage(), pages::Kind::Reconnecting);

  // Another server's silence, or one of our own pages showing, raises no banner.
  Shown t;
  auto& other = static_cast<fake::FakeContainerView&>(t.view.container());
  // The loss of a server other than the one whose page is shown raises no banner. Neither does a
  // loss while one of the program's own pages is showing.
  t.reconnect().serverLost(t.server("studio-b.local"));
  EXPECT_FALSE(other.banner.has_value());
  t.view.show(pages::starting());
  t.reconnect().serverLost(t.server("127.0.0.1"));
  EXPECT_FALSE(other.banner.has_value());
}

}  // namespace
}  // namespace mw
