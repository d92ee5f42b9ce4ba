// The status poller over real HTTP: what the libcurl loader really puts on the wire for the
// projects request, and what becomes of real replies.

#include <gtest/gtest.h>

#include <strings.h>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "service/studio_service.h"
#include "status/status_poller.h"
#include "platform/curl/curl_http_loader.h"
#include "support/loopback_server.h"
#include "support/real_time_queue.h"

namespace mw {
namespace {

using test::LoopbackServer;
using test::NetPlatform;
using test::Reply;

constexpr const char* kProjects = "/api/projects";
constexpr const char* kProbe = "/static/icon.png";

// A controller with its window built (so it has a cookie store), pointed at the loopback
// server, holding the login cookie "t0k3n" for 127.0.0.1.
struct Poller {
  Poller() {
    net.fakes.app.active = false;  // in the background
    platform::Cookie login;
    login.name = "dadezaz";
    login.value = "t0k3n";
    login.domain = "127.0.0.1";
    login.path = "/";
    net.fakes.cookies.cookies = {login};
    poller.setCookieStore(&net.fakes.cookies);
    service.serverChosen({"127.0.0.1", server.url("")});
    // Told the server, the poller asks it at once; that first poll is over before a test starts.
    const std::string url = server.url(kProjects);
    poller.serverChosen({"127.0.0.1", server.url("")});
    net.runUntil([&] { return net.requests.completed(url) > 0; });
    net.runPending();
  }

  // One poll, run until its reply has been handled: applied or dropped.
  void pollOnce() {
    const std::string url = server.url(kProjects);
    const int before = net.requests.completed(url);
    statusPoller().poll();
    ASSERT_TRUE(net.runUntil([&] { return net.requests.completed(url) > before; }));
    net.runPending();
  }

  StatusPoller& statusPoller() { return poller; }

  LoopbackServer server;
  NetPlatform net;
  ProgramValues values;
  StatusPoller poller{net.platform, values};
  StudioService service{net.platform, values};
};

std::vector<std::string> cookieHeaders(const test::HeaderList& headers) {
  std::vector<std::string> found;
  for (const auto& [name, value] : headers)
    if (strcasecmp(name.c_str(), "Cookie") == 0) found.push_back(value);
  return found;
}

TEST(StatusPollerNet, SendsExactlyTheLoginCookieAndNothingTheLoaderWasGiven) {
  Poller p;
  // Cookies offered by the probe, which uses the loader's own cookie handling, and by the
  // projects reply itself.
  p.server.answer(kProbe, Reply{200, "", {{"Set-Cookie", "probe=1; Path=/"}}, {}});
  p.server.answer(kProjects, Reply{200, "[]", {{"Set-Cookie", "dadezaz=from-reply; Path=/"}}, {}});
  std::vector<bool> pings;
  for (std::size_t i = 1; i <= 2; ++i) {
    p.service.ping([&](bool up) { pings.push_back(up); });
    ASSERT_TRUE(p.net.runUntil([&] { return pings.size() == i; }));
  }
  // The loader does keep cookies for requests that let it.
  ASSERT_EQ(p.server.lastHeader(kProbe, "Cookie"), "probe=1");

  p.pollOnce();
  p.pollOnce();
  const auto requests = p.server.requests(kProjects);
  ASSERT_EQ(requests.size(), 3u);  // with the first, when the server was chosen
  for (const auto& headers : requests)
    EXPECT_EQ(cookieHeaders(headers), std::vector<std::string>{"dadezaz=t0k3n"});
}

TEST(StatusPollerNet, OnlyAUsable200ReplyReachesTheBadgeAndTheStatuses) {
  Poller p;
  p.server.answer(kProjects, 200,
                  R"([{"id":"p1","name":"Harbour Bakery","status":"drafting","pending":2},)"
                  R"({"id":"p2","name":"Alder & Finch","status":"review","pending":3}])");
  p.pollOnce();
  ASSERT_EQ(p.net.fakes.dock.badge, "5");
  const int badgeChanges = p.net.fakes.dock.changes;
  const mw::StatusPoller::StatusTable seen{{"p1", "drafting"}, {"p2", "review"}};
  ASSERT_EQ(p.poller.lastStatus(), seen);

  // Each of these would set the badge to 9 and notify, were it applied.
  const std::string changed =
      R"([{"id":"p1","name":"Harbour Bakery","status":"waiting","pending":9})";
  const std::string padding(platform::CurlHttpLoader::kMaxBodyBytes, ' ');
  struct Case {
    const char* name;
    Reply reply;
  };
  const std::vector<Case> cases = {
      {"401", Reply{401, changed + "]", {}, {}}},
      {"not JSON", Reply{200, changed, {}, {}}},
      {"larger than 8 MiB", Reply{200, changed + padding + "]", {}, {}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    p.server.answer(kProjects, c.reply);
    p.pollOnce();
    EXPECT_EQ(p.net.fakes.dock.badge, "5");
    EXPECT_EQ(p.net.fakes.dock.changes, badgeChanges);
    EXPECT_EQ(p.poller.lastStatus(), seen);
    EXPECT_TRUE(p.net.fakes.notifications.posted.empty());
  }

  // The same list in a usable reply does all of that.
  p.server.answer(kProjects, 200, changed + "]");
  p.pollOnce();
  EXPECT_EQ(p.net.fakes.dock.badge, "9");
  ASSERT_EQ(p.net.fakes.notifications.posted.size(), 1u);
  EXPECT_EQ(p.net.fakes.notifications.posted[0].body,
            "Harbour Bakery: a design call needs your verdict.");
}

}  // namespace
}  // namespace mw
