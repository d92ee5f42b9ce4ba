/*
 * Unit tests for StatusPoller, run against a fake platform. They cover which login cookie a poll
 * sends, or why it sends none, which server replies are dropped, how the dock badge sums pending
 * counts, and when status changes post desktop notifications. PollerApp wires one poller to the
 * fake cookie store, HTTP client, main queue, dock and notification centre. Tests either call poll
 * or serverChosen, then run the fake queue and answer the request, or they call apply directly
 * with a parsed JSON list. Order matters: the cookie listing answers on the queue, so a request
 * appears only after runPending, and a reply is applied only after a second runPending.
 */
#include <cctype>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "app/app_delegate.h"
#include "status/status_poller.h"
#include "support/fake/part_rig.h"
#include "support/fake/fake_platform.h"

namespace mw {
namespace {

using nlohmann::json;
using platform::Cookie;
using platform::HttpRequest;
using platform::HttpResponse;

// Tests that poll without choosing a server answer the request at this address, so the poller's
// starting base must produce exactly this URL.
constexpr const char* kProjects = "http://127.0.0.1:8790/api/projects";

// The poller on its own, reading the fake store's cookies; no server chosen yet.
struct PollerParts {
  // The cookie store is attached in the constructor, before any test calls poll, so every poll
  // lists the fake store's cookies.
  PollerParts(fake::FakePlatform& p, const ProgramValues& values) : poller(p.platform, values) {
    poller.setCookieStore(&p.cookies);
  }
  StatusPoller& statusPoller() { return poller; }
  StatusPoller poller;
};

struct PollerApp : fake::PartRig {
  // Base classes are built before member initializers run, so the rig's p and values already exist
  // when the poller is made from them.
  std::unique_ptr<PollerParts> app = std::make_unique<PollerParts>(p, values);

  // The server of a base address, as the connection flow announces it.
  static ServerInUse serverOf(const std::string& base) {
    const auto colon = base.rfind(':');
    return {base.size() > 7 ? base.substr(7, colon - 7) : "", base};
  }

  // Only requests whose URL ends in the projects path are kept, in the order they were sent, so
  // any other traffic on the fake client is ignored.
  std::vector<HttpRequest> projectRequests() const {
    std::vector<HttpRequest> out;
    for (const auto& r : p.http.sent)
      if (r.url.ends_with("/api/projects")) out.push_back(r);
    return out;
  }

  // One poll answered with `reply`, applied on the main queue.
  void pollAnswered(const std::optional<HttpResponse>& reply) {
    // The first runPending lets the cookie listing answer so that the request goes out. respond
    // fails the test if no request to kProjects is waiting. The second runPending applies the
    // reply on the main queue. An empty optional stands for a request that got no answer.
    app->statusPoller().poll();
    p.queue.runPending();
    ASSERT_TRUE(p.http.respond(kProjects, reply));
    p.queue.runPending();
  }
  // A JSON list is sent as a 200 reply whose body is the dumped text.
  void pollAnswered(const json& items) { pollAnswered(HttpResponse{200, items.dump()}); }
};

Cookie cookie(std::string name, std::string value, std::string domain, std::string path = "/") {
  Cookie c;
  c.name = std::move(name);
  c.value = std::move(value);
  c.domain = std::move(domain);
  c.path = std::move(path);
  return c;
}

// The default domain is the host of kProjects, so login("x") matches a poll of the starting
// server.
Cookie login(std::string value, std::string domain = "127.0.0.1") {
  return cookie("dadezaz", std::move(value), std::move(domain));
}

// Joining the gtest fixture with the rig lets TEST_F bodies use p, app and pollAnswered directly.
class StatusPollerTest : public testing::Test, protected PollerApp {};

TEST(StatusPollerCookie, SendsTheLoginCookieForBaseHostOrRemovesTheBadge) {
  struct Case {
    const char* name;
    std::string base;
    std::vector<Cookie> cookies;
    std::optional<std::string> header;  // none: no request, badge removed
  };
  // The cases show the matching rules. The name must match exactly, including case. The domain
  // must equal the base host, without a leading dot, compared regardless of case. The first match
  // in store order wins, so "first" beats the later "/studio" cookie. A value containing ';', ',',
  // CR or LF is treated like no cookie at all: no request goes out and the badge is removed.
  const std::vector<Case> cases = {
      {"no cookie", "http://127.0.0.1:8790", {}, std::nullopt},
      {"exact host", "http://127.0.0.1:8790", {login("s3cr=t")}, "dadezaz=s3cr=t"},
      {"first match in store order",
       "http://127.0.0.1:8790",
       {login("dotted", ".127.0.0.1"), cookie("other", "x", "127.0.0.1"), login("first"),
        cookie("dadezaz", "second", "127.0.0.1", "/studio")},
       "dadezaz=first"},
      {"leading dot", "http://127.0.0.1:8790", {login("v", ".127.0.0.1")}, std::nullopt},
      {"another host's cookie",
       "http://127.0.0.1:8790",
       {login("v", "studio-a.local")},
       std::nullopt},
      {"name differs in case",
       "http://127.0.0.1:8790",
       {cookie("Dadezaz", "v", "127.0.0.1")},
       std::nullopt},
      // The cookie store reports domains in lower case; BASE keeps the host as chosen.
      {"host case", "http://Studio-A.local:8790", {login("v", "studio-a.local")}, "dadezaz=v"},
      {"remote host",
       "http://studio-b.local:8790",
       {login("local"), login("remote", "studio-b.local")},
       "dadezaz=remote"},
      // Values that could end the header or add another cookie are never sent.
      {"semicolon", "http://127.0.0.1:8790", {login("a;b")}, std::nullopt},
      {"comma", "http://127.0.0.1:8790", {login("a,b")}, std::nullopt},
      {"line feed", "http://127.0.0.1:8790", {login("a\nb")}, std::nullopt},
      {"carriage return", "http://127.0.0.1:8790", {login("a\r\nX-Evil: 1")}, std::nullopt},
      {"base without host", "", {login("v")}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh rig, so cookies, the badge and sent requests never carry over between
    // cases.
    PollerApp a;
    a.p.cookies.cookies = c.cookies;
    // The badge is preset to "5" so that a case can tell a removed badge (nullopt) from one left
    // alone.
    a.p.dock.badge = "5";

    // Choosing a server starts a poll by itself. The request waits until the cookie listing has
    // answered on the queue.
    a.app->statusPoller().serverChosen(PollerApp::serverOf(c.base));
    EXPECT_TRUE(a.projectRequests().empty());  // not before the store has answered
    a.p.queue.runPending();

    const auto requests = a.projectRequests();
    if (!c.header) {
      EXPECT_TRUE(requests.empty());
      EXPECT_EQ(a.p.dock.badge, std::nullopt);
      continue;
    }
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].url, c.base + "/api/projects");
    EXPECT_EQ(requests[0].headers,
              (std::vector<std::pair<std::string, std::string>>{{"Cookie", *c.header}}));
    // The poller writes the Cookie header itself and asks the client not to handle cookies. With
    // no reply yet, the badge stays "5" and no status is recorded.
    EXPECT_FALSE(requests[0].handleCookies);
    EXPECT_DOUBLE_EQ(requests[0].timeoutSeconds, 60.0);
    EXPECT_EQ(a.p.dock.badge, "5");
    EXPECT_TRUE(a.app->statusPoller().lastStatus().empty());
  }
}

// The login of one server must never travel to another: a poll takes its address and the
// login it sends from the one server it was started for, whatever is chosen meanwhile.
TEST(StatusPollerCookie, APollSendsOnlyTheLoginOfTheServerItAsks) {
  PollerApp a;
  a.p.cookies.cookies = {login("login-of-a", "studio-a.local"),
                         login("login-of-b", "studio-b.local")};
  // Both servers are chosen before the queue runs, so both polls are pending at once. Each one
  // must still pair its own address with its own host's login.
  a.app->statusPoller().serverChosen(PollerApp::serverOf("http://studio-a.local:8790"));
  a.app->statusPoller().serverChosen(PollerApp::serverOf("http://studio-b.local:8790"));
  a.p.queue.runPending();
  const auto requests = a.projectRequests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].url, "http://studio-a.local:8790/api/projects");
  EXPECT_EQ(requests[0].headers,
            (std::vector<std::pair<std::string, std::string>>{{"Cookie", "dadezaz=login-of-a"}}));
  EXPECT_EQ(requests[1].url, "http://studio-b.local:8790/api/projects");
  EXPECT_EQ(requests[1].headers,
            (std::vector<std::pair<std::string, std::string>>{{"Cookie", "dadezaz=login-of-b"}}));
}

TEST(StatusPollerCookie, AStoreThatCannotListItsCookiesChangesNothing) {
  PollerApp a;
  a.p.cookies.cookies = {login("v")};
  // A failed listing is not the same as an empty store: the no-cookie case removes the badge,
  // while this one leaves it untouched.
  a.p.cookies.listingFails = true;
  a.p.dock.badge = "5";
  a.app->statusPoller().poll();
  a.p.queue.runPending();
  // Not "signed out": no request goes out, and the badge stays as it was.
  EXPECT_TRUE(a.projectRequests().empty());
  EXPECT_EQ(a.p.dock.badge, "5");
}

// Each case first builds a known state, badge "7" and "a" working, then sends a reply that must be
// ignored. The ignored replies are a missing answer, a non-2xx status, an empty or non-JSON body,
// a top-level object, and an array holding anything but objects.
TEST(StatusPollerReply, UnusableRepliesAreDropped) {
  const std::vector<std::pair<const char*, std::optional<HttpResponse>>> cases = {
      {"transport failure", std::nullopt},
      {"server error", HttpResponse{500, R"([{"id":"a","status":"waiting","pending":1}])"}},
      {"redirect", HttpResponse{302, R"([{"id":"a","status":"waiting","pending":1}])"}},
      {"empty body", HttpResponse{200, ""}},
      {"not JSON", HttpResponse{200, "<html>login</html>"}},
      {"truncated JSON", HttpResponse{200, R"([{"id":"a","status":"waiting")"}},
      {"object", HttpResponse{200, R"({"id":"a","status":"waiting","pending":1})"}},
      {"array with a non-object", HttpResponse{200, R"([{"id":"a","status":"waiting"},1])"}},
      {"array of arrays", HttpResponse{200, R"([[]])"}},
  };
  for (const auto& [name, reply] : cases) {
    SCOPED_TRACE(name);
    PollerApp a;
    a.p.cookies.cookies = {login("v")};
    a.pollAnswered(json::parse(R"([{"id":"a","status":"working","pending":7}])"));
    ASSERT_EQ(a.p.dock.badge, "7");
    // The dock's change counter is captured so that even rewriting the same badge value would show
    // up as a change.
    const int changes = a.p.dock.changes;

    a.pollAnswered(reply);
    EXPECT_EQ(a.p.dock.badge, "7");
    EXPECT_EQ(a.p.dock.changes, changes);
    EXPECT_EQ(a.app->statusPoller().lastStatus(),
              (mw::StatusPoller::StatusTable{{"a", "working"}}));
    EXPECT_TRUE(a.p.notifications.posted.empty());
  }
}

TEST_F(StatusPollerTest, ReplyIsAppliedOnTheMainQueue) {
  p.cookies.cookies = {login("v")};
  app->statusPoller().poll();
  p.queue.runPending();
  // The HTTP answer alone changes nothing. Only the following runPending applies it, and an item
  // without a status is recorded with an empty string.
  ASSERT_TRUE(p.http.respond(kProjects, HttpResponse{200, R"([{"id":"a","pending":3}])"}));
  EXPECT_EQ(p.dock.badge, std::nullopt);
  EXPECT_TRUE(app->statusPoller().lastStatus().empty());
  p.queue.runPending();
  EXPECT_EQ(p.dock.badge, "3");
  EXPECT_EQ(app->statusPoller().lastStatus(), (mw::StatusPoller::StatusTable{{"a", ""}}));
}

// Only integer pending values count, and the sum saturates at the int64 limits. For example, 2
// plus the string "3" plus a missing field gives 2. A total of 0 or less removes the badge, as
// with 2 + -5 = -3. Max + 1 - 1 gives max - 1, because the sum sticks at max before the -1 is
// added. Likewise min + min + 5 stays negative. An unsigned value above the int64 maximum counts
// as that maximum.
TEST_F(StatusPollerTest, BadgeShowsThePendingTotal) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  const std::vector<std::pair<const char*, std::optional<std::string>>> cases = {
      {R"([{"pending":2},{"pending":"3"},{}])", "2"},
      {R"([{"pending":120}])", "120"},
      {R"([{"pending":0}])", std::nullopt},
      {R"([{"pending":2},{"pending":-5}])", std::nullopt},
      {R"([{"pending":-1},{"pending":2}])", "1"},
      {R"([{"pending":2.5},{"pending":null},{"pending":true},{"pending":1}])", "1"},
      {R"([{"pending":9223372036854775807},{"pending":9223372036854775807}])",
       std::to_string(kMax)},
      {R"([{"pending":18446744073709551615}])", std::to_string(kMax)},
      {R"([{"pending":9223372036854775807},{"pending":1},{"pending":-1}])",
       std::to_string(kMax - 1)},
      {R"([{"pending":-9223372036854775808},{"pending":-9223372036854775808},{"pending":5}])",
       std::nullopt},
  };
  for (const auto& [items, badge] : cases) {
    SCOPED_TRACE(items);
    // The same poller is reused across cases and the badge is reset to "9", so a nullopt result
    // proves this list removed the badge.
    p.dock.badge = "9";
    app->statusPoller().apply(json::parse(items));
    EXPECT_EQ(p.dock.badge, badge);
  }
}

TEST_F(StatusPollerTest, EmptyListRemovesTheBadgeAndKeepsWhatWasSeen) {
  app->statusPoller().apply(json::parse(R"([{"id":"a","status":"working","pending":4}])"));
  ASSERT_EQ(p.dock.badge, "4");
  // An empty list clears the badge but removes nothing from the status table. Entries are only
  // ever overwritten, never dropped.
  app->statusPoller().apply(json::array());
  EXPECT_EQ(p.dock.badge, std::nullopt);
  EXPECT_EQ(app->statusPoller().lastStatus(), (mw::StatusPoller::StatusTable{{"a", "working"}}));
}

TEST(StatusPollerNotify, ChangesWhileInTheBackgroundRaiseOneNotification) {
  struct Expected {
    std::string title, body;
  };
  struct Case {
    const char* name;
    std::vector<const char*> replies;  // applied in order, the application in the background
    std::vector<Expected> notifications;
  };
  // Each case runs with the application in the background. The first sighting of an id only
  // records its status. A notification needs a change into exactly "waiting", "done" or "budget"
  // from a different recorded status, so "Waiting" or a missing status posts nothing. A missing or
  // non-string name becomes "A project". An id absent from a reply keeps its old entry. Two items
  // with the same id in one reply compare against each other in order. An item with no id and one
  // with a numeric id are keyed together.
  const std::vector<Case> cases = {
      {"first sight only records", {R"([{"id":"a","status":"waiting","name":"Site A"}])"}, {}},
      {"to waiting",
       {R"([{"id":"a","status":"working","name":"Site A"}])",
        R"([{"id":"a","status":"waiting","name":"Site A"}])"},
       {{"The designer is waiting on you", "Site A: a design call needs your verdict."}}},
      {"to done without a name",
       {R"([{"id":"a","status":"working"}])", R"([{"id":"a","status":"done"}])"},
       {{"Website ready for review", "A project is ready. Open the Studio to review it."}}},
      {"to budget with a name that is not a string",
       {R"([{"id":"a","status":"working"}])", R"([{"id":"a","status":"budget","name":7}])"},
       {{"Project budget reached", "A project paused at its budget."}}},
      {"to budget",
       {R"([{"id":"a","status":"working"}])", R"([{"id":"a","status":"budget","name":"Bakery"}])"},
       {{"Project budget reached", "Bakery paused at its budget."}}},
      {"to another status",
       {R"([{"id":"a","status":"waiting"}])", R"([{"id":"a","status":"working"}])",
        R"([{"id":"a","status":"Waiting"}])", R"([{"id":"a"}])"},
       {}},
      {"stays waiting",
       {R"([{"id":"a","status":"working"}])", R"([{"id":"a","status":"waiting"}])",
        R"([{"id":"a","status":"waiting"}])", R"([{"id":"a","status":"waiting"}])"},
       {{"The designer is waiting on you", "A project: a design call needs your verdict."}}},
      {"absent, then back unchanged",
       {R"([{"id":"a","status":"waiting"}])", R"([{"id":"b","status":"working"}])",
        R"([{"id":"a","status":"waiting"}])"},
       {}},
      // The second item meets the status the first has just recorded.
      {"same id twice in one reply",
       {R"([{"id":"a","status":"working"},{"id":"a","status":"done","name":"Shop"}])"},
       {{"Website ready for review", "Shop is ready. Open the Studio to review it."}}},
      {"same id twice, same status",
       {R"([{"id":"a","status":"working"}])",
        R"([{"id":"a","status":"waiting"},{"id":"a","status":"waiting"}])"},
       {{"The designer is waiting on you", "A project: a design call needs your verdict."}}},
      {"items without id share one",
       {R"([{"status":"working"}])", R"([{"id":1,"status":"done","name":"X"}])"},
       {{"Website ready for review", "X is ready. Open the Studio to review it."}}},
      {"each project on its own",
       {R"([{"id":"a","status":"working"},{"id":"b","status":"working"}])",
        R"([{"id":"a","status":"working"},{"id":"b","status":"budget","name":"B"}])"},
       {{"Project budget reached", "B paused at its budget."}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PollerApp a;
    // With the fake application inactive, the poller counts as being in the background, which
    // every notification case here requires.
    a.p.app.active = false;
    for (const char* reply : c.replies) a.app->statusPoller().apply(json::parse(reply));
    ASSERT_EQ(a.p.notifications.posted.size(), c.notifications.size());
    for (std::size_t i = 0; i < c.notifications.size(); ++i) {
      EXPECT_EQ(a.p.notifications.posted[i].title, c.notifications[i].title);
      EXPECT_EQ(a.p.notifications.posted[i].body, c.notifications[i].body);
    }
  }
}

TEST_F(StatusPollerTest, AChangeSeenWhileActiveNeverNotifies) {
  app->statusPoller().apply(json::parse(R"([{"id":"a","status":"working"}])"));
  p.app.active = true;
  // A change seen while active is still recorded. The later identical status, seen in the
  // background, is therefore no change, and nothing is ever posted.
  app->statusPoller().apply(json::parse(R"([{"id":"a","status":"waiting"}])"));
  EXPECT_EQ(app->statusPoller().lastStatus().at("a"), "waiting");
  p.app.active = false;
  app->statusPoller().apply(json::parse(R"([{"id":"a","status":"waiting"}])"));
  EXPECT_TRUE(p.notifications.posted.empty());
}

// A whole batch of projects changing at once shows the first five and sums up the rest, so
// the desktop is never flooded; a poll at the limit adds no summary.
TEST(StatusPollerFlood, AtMostFiveProjectNotificationsAPollAndOneSummary) {
  struct Case {
    int changed;
    std::size_t posted;
    std::string summary;  // body of the last notification when there is one
  };
  // The first five changes are posted in reply order, and a sixth notification sums up the rest:
  // 300 changes leave 300 - 5 = 295 in the summary. Exactly one extra project uses the singular
  // wording.
  const std::vector<Case> cases = {
      {5, 5, ""},
      {6, 6, "1 other project needs you. Open the Studio to see them."},
      {300, 6, "295 other projects need you. Open the Studio to see them."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.changed);
    PollerApp a;
    json before = json::array(), after = json::array();
    for (int i = 0; i < c.changed; ++i) {
      before.push_back(
          {{"id", std::to_string(i)}, {"name", "P" + std::to_string(i)}, {"status", "working"}});
      after.push_back(
          {{"id", std::to_string(i)}, {"name", "P" + std::to_string(i)}, {"status", "waiting"}});
    }
    a.p.app.active = false;
    a.app->statusPoller().apply(before);
    a.app->statusPoller().apply(after);
    const auto& posted = a.p.notifications.posted;
    ASSERT_EQ(posted.size(), c.posted);
    // Only the first five postings are project notices; a sixth, if present, is the summary
    // checked below.
    for (std::size_t i = 0; i < std::min<std::size_t>(posted.size(), 5); ++i) {
      EXPECT_EQ(posted[i].title, "The designer is waiting on you");
      EXPECT_EQ(posted[i].body, "P" + std::to_string(i) + ": a design call needs your verdict.");
    }
    if (!c.summary.empty()) {
      EXPECT_EQ(posted.back().title, "More projects need you");
      EXPECT_EQ(posted.back().body, c.summary);
    }
    // Every status is still remembered, shown or not.
    EXPECT_EQ(a.app->statusPoller().lastStatus().size(), static_cast<std::size_t>(c.changed));
  }
}

// Checks the textual UUID version 4 layout: 36 characters, with hyphens at positions 8, 13, 18 and
// 23 and hex digits elsewhere. The version digit at 14 must be '4', and the variant digit at 19
// must be one of 8, 9, a or b in either case.
bool isUuidV4(const std::string& id) {
  if (id.size() != 36) return false;
  for (std::size_t i = 0; i < id.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (id[i] != '-') return false;
    } else if (!std::isxdigit(static_cast<unsigned char>(id[i]))) {
      return false;
    }
  }
  return id[14] == '4' && std::string("89abAB").find(id[19]) != std::string::npos;
}

TEST_F(StatusPollerTest, NotificationsCarryAFreshUuidAndTheDefaultSound) {
  p.cookies.cookies = {login("v")};
  p.app.active = false;
  // Both transitions go through the full poll path. Each notification needs its own valid
  // identifier and the default sound.
  pollAnswered(json::parse(R"([{"id":"a","status":"working"},{"id":"b","status":"working"}])"));
  pollAnswered(json::parse(R"([{"id":"a","status":"waiting"},{"id":"b","status":"done"}])"));
  ASSERT_EQ(p.notifications.posted.size(), 2u);
  std::set<std::string> ids;
  for (const auto& n : p.notifications.posted) {
    EXPECT_TRUE(isUuidV4(n.identifier)) << n.identifier;
    EXPECT_TRUE(n.defaultSound);
    ids.insert(n.identifier);
  }
  EXPECT_EQ(ids.size(), 2u);
}

TEST_F(StatusPollerTest, TheTimerPollsEvery15Seconds) {
  p.cookies.cookies = {login("v")};
  // start does not poll right away. The first request appears at 15 seconds, not at 14.9, then one
  // more every 15 seconds. Advancing the queue also runs the queued cookie listing, since no
  // separate runPending is needed.
  app->statusPoller().start();
  p.queue.advance(14.9);
  EXPECT_TRUE(projectRequests().empty());
  p.queue.advance(0.1);
  EXPECT_EQ(projectRequests().size(), 1u);
  p.queue.advance(15);
  EXPECT_EQ(projectRequests().size(), 2u);
}

TEST_F(StatusPollerTest, APollThatGetsNoAnswerSaysTheServerIsUnreachable) {
  p.cookies.cookies = {login("v")};
  std::vector<std::string> lost;
  // The callback receives the server that was polled. Here that is the starting server, whose host
  // is 127.0.0.1.
  app->statusPoller().onUnreachable([&](const ServerInUse& s) { lost.push_back(s.host); });
  pollAnswered(std::optional<HttpResponse>());  // refused, cut off, timed out
  EXPECT_EQ(lost, std::vector<std::string>{"127.0.0.1"});
  // An answer, even an error, is a server that is there; another user's program on the port
  // is no Studio that went away.
  pollAnswered(HttpResponse{500, ""});
  app->statusPoller().poll();
  p.queue.runPending();
  // A failure of kind ForeignListener is passed as an HttpResult rather than an empty reply. Like
  // the 500 answer before it, it must not count as unreachable, so only the first poll reports.
  ASSERT_TRUE(p.http.respond(kProjects, platform::HttpResult::failed(platform::HttpFailure::ForeignListener)));
  p.queue.runPending();
  EXPECT_EQ(lost.size(), 1u);
}

}  // namespace
}  // namespace mw
