/*
 * Tests SuiteServer::resolve, which probes candidate hosts for an icon path on port 8790 and
 * reports one host, or none, through a completion. Candidates are this machine, then the saved
 * host, then the comma-separated MWHosts bundle list, deduplicated by exact text, with unusable
 * ones dropped. All probes go out at once, and the fake HTTP layer answers them one by one. The
 * result is delivered only when the fake main queue runs, as soon as no earlier candidate could
 * still win, and each resolve call answers exactly once.
 */
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server/suite_server.h"
#include "support/fake/fake_platform.h"

namespace mw {
namespace {

using platform::HttpResponse;
using Reply = std::optional<HttpResponse>;

// Same URL form resolve builds from the port and path that start passes.
std::string probeOf(const std::string& host) { return "http://" + host + ":8790/static/icon.png"; }

// One discovery on a fake platform, with what its completion was called with.
struct Discovery {
  // nullopt leaves the host file or the bundle key absent rather than empty.
  Discovery(const std::optional<std::string>& stored, const std::optional<std::string>& hosts) {
    if (stored) SuiteServer::save(p.environment, *stored);
    if (hosts) p.bundle.setString("MWHosts", *hosts);
  }

  // Each call starts an independent discovery; results collects every completion in order of
  // delivery.
  void start() {
    SuiteServer::resolve(p.platform, 8790, "/static/icon.png",
                         [this](std::optional<std::string> host) { results.push_back(host); });
  }

  std::vector<std::string> probedUrls() const {
    std::vector<std::string> urls;
    for (const auto& r : p.http.sent) urls.push_back(r.url);
    return urls;
  }

  fake::FakePlatform p;
  // One entry per completion, so tests check both how many there were and their values.
  std::vector<std::optional<std::string>> results;
};

TEST(Discovery, ProbesThisMachineTheStoredHostAndTheBuiltInHostsOnceEach) {
  struct Probe {
    std::string host;
    double timeout;
  };
  struct Case {
    std::optional<std::string> stored, hosts;
    std::vector<Probe> probes;
  };
  // In these cases this machine gets a 1 second timeout and every other candidate 3 seconds.
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, {{"127.0.0.1", 1.0}}},
      {"studio-a.local",
       "studio-b.local, 10.0.0.5",
       {{"127.0.0.1", 1.0}, {"studio-a.local", 3.0}, {"studio-b.local", 3.0}, {"10.0.0.5", 3.0}}},
      // A duplicate keeps its first place.
      {"127.0.0.1", "studio-b.local,127.0.0.1", {{"127.0.0.1", 1.0}, {"studio-b.local", 3.0}}},
      {"studio-b.local",
       "studio-a.local,studio-b.local,studio-a.local",
       {{"127.0.0.1", 1.0}, {"studio-b.local", 3.0}, {"studio-a.local", 3.0}}},
      // Texts are compared exactly, so hosts differing only in case are both probed.
      {"studio-a.local",
       "Studio-A.local",
       {{"127.0.0.1", 1.0}, {"studio-a.local", 3.0}, {"Studio-A.local", 3.0}}},
      // Only the exact text "127.0.0.1" gets the short timeout.
      {"localhost", std::nullopt, {{"127.0.0.1", 1.0}, {"localhost", 3.0}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored.value_or("-") + " / " + c.hosts.value_or("-"));
    Discovery d(c.stored, c.hosts);
    d.start();
    // All probes are out at once, before any has answered.
    ASSERT_EQ(d.p.http.sent.size(), c.probes.size());
    for (std::size_t i = 0; i < c.probes.size(); ++i) {
      const auto& sent = d.p.http.sent[i];
      EXPECT_EQ(sent.url, probeOf(c.probes[i].host));
      EXPECT_DOUBLE_EQ(sent.timeoutSeconds, c.probes[i].timeout);
      // Probes carry no extra headers.
      EXPECT_TRUE(sent.headers.empty());
    }
  }
}

TEST(Discovery, AnyHttpAnswerBelow500CountsAsReachable) {
  // Statuses up to 499 mean a server answered; 500 and above, or no reply, count as down.
  const std::vector<std::pair<Reply, bool>> cases = {
      {HttpResponse{200, ""}, true},  {HttpResponse{302, ""}, true},
      {HttpResponse{404, ""}, true},  {HttpResponse{499, ""}, true},
      {HttpResponse{500, ""}, false}, {HttpResponse{503, "busy"}, false},
      {std::nullopt, false},
  };
  for (const auto& [reply, reachable] : cases) {
    SCOPED_TRACE(reply ? std::to_string(reply->status) : "no answer");
    Discovery d(std::nullopt, std::nullopt);
    d.start();
    ASSERT_TRUE(d.p.http.respond(probeOf("127.0.0.1"), reply));
    d.p.queue.runPending();
    using Result = std::optional<std::string>;
    EXPECT_EQ(d.results, std::vector<Result>{reachable ? Result("127.0.0.1") : std::nullopt});
  }
}

// Candidates in order: 127.0.0.1, studio-a.local (stored), studio-b.local (built in). Each step
// answers one probe and then lets the main queue run; the completion must have been called
// exactly as often as the step says, and only from the main queue.
TEST(Discovery, PreferenceOrderDecidesAndTheAnswerComesAsSoonAsItIsCertain) {
  struct Step {
    std::string host;
    Reply reply;
    bool decided;  // after this step
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::optional<std::string> result;
  };
  const Reply ok = HttpResponse{200, ""};
  const Reply down = HttpResponse{503, ""};
  const Reply none = std::nullopt;
  // For example, in the third case studio-b.local answers first but must wait. Once this machine
  // gives no reply and studio-a.local is down, nothing earlier can win, so studio-b.local is
  // chosen.
  const std::vector<Case> cases = {
      {"this machine first, remote probes still out",
       {{"127.0.0.1", ok, true}, {"studio-a.local", ok, true}, {"studio-b.local", ok, true}},
       "127.0.0.1"},
      {"a remote answer waits for this machine",
       {{"studio-b.local", ok, false}, {"studio-a.local", ok, false}, {"127.0.0.1", ok, true}},
       "127.0.0.1"},
      {"a later candidate waits for the earlier ones",
       {{"studio-b.local", ok, false}, {"127.0.0.1", none, false}, {"studio-a.local", down, true}},
       "studio-b.local"},
      {"the stored host wins over a built-in one",
       {{"127.0.0.1", down, false}, {"studio-b.local", ok, false}, {"studio-a.local", ok, true}},
       "studio-a.local"},
      {"decided with the last candidate still out",
       {{"127.0.0.1", none, false},
        {"studio-a.local", HttpResponse{404, ""}, true},
        {"studio-b.local", ok, true}},
       "studio-a.local"},
      {"nothing reachable",
       {{"studio-a.local", none, false},
        {"127.0.0.1", down, false},
        {"studio-b.local", none, true}},
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Discovery d("studio-a.local", "studio-b.local");
    d.start();
    for (const auto& step : c.steps) {
      SCOPED_TRACE(step.host);
      const auto before = d.results.size();
      ASSERT_TRUE(d.p.http.respond(probeOf(step.host), step.reply));
      EXPECT_EQ(d.results.size(), before);  // never from the loader's thread
      d.p.queue.runPending();
      ASSERT_EQ(d.results.size(), step.decided ? 1u : 0u);
    }
    EXPECT_EQ(d.results.front(), c.result);
    // Advancing time with probes still pending shows no second completion.
    d.p.queue.advance(10);
    EXPECT_EQ(d.results.size(), 1u);
  }
}

TEST(Discovery, CandidatesThatCannotFormTheirOwnProbeUrlAreNotRequested) {
  // Spaces, paths, user parts, ports, queries, fragments, IPv6 brackets and backslashes cannot
  // form a plain host URL.
  const std::string unusable = "my mac.local, evil.com/x, a@b, h:1, h?x, h#x, [::1], a\\b";
  struct Case {
    const char* name;
    std::optional<std::string> stored, hosts;
    std::vector<std::string> probed;
  };
  const std::vector<Case> cases = {
      {"built in", std::nullopt, unusable + ", studio-b.local", {"127.0.0.1", "studio-b.local"}},
      {"stored", "evil.com:80/x?", "studio-b.local", {"127.0.0.1", "studio-b.local"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Discovery d(c.stored, c.hosts);
    d.start();
    std::vector<std::string> expected;
    for (const auto& host : c.probed) expected.push_back(probeOf(host));
    EXPECT_EQ(d.probedUrls(), expected);

    // They count as unreachable: the next usable candidate wins, and only once.
    ASSERT_TRUE(d.p.http.respond(probeOf("127.0.0.1"), std::nullopt));
    d.p.queue.runPending();
    EXPECT_TRUE(d.results.empty());
    ASSERT_TRUE(d.p.http.respond(probeOf("studio-b.local"), HttpResponse{200, ""}));
    d.p.queue.runPending();
    EXPECT_EQ(d.results, std::vector<std::optional<std::string>>{"studio-b.local"});
  }

  // With nothing usable but this machine, its failure decides at once.
  Discovery d(std::nullopt, unusable);
  d.start();
  ASSERT_EQ(d.probedUrls(), std::vector<std::string>{probeOf("127.0.0.1")});
  // 500 counts as down, the same as no reply.
  ASSERT_TRUE(d.p.http.respond(probeOf("127.0.0.1"), HttpResponse{500, ""}));
  d.p.queue.runPending();
  EXPECT_EQ(d.results, std::vector<std::optional<std::string>>{std::nullopt});
}

TEST(Discovery, ConcurrentDiscoveriesEachAnswerOnce) {
  Discovery d(std::nullopt, std::nullopt);
  d.start();
  d.start();
  // Two discoveries send two probes to the same URL. Each respond answers one of them, and each
  // discovery completes once with its own reply.
  ASSERT_EQ(d.p.http.pendingFor(probeOf("127.0.0.1")), 2u);
  ASSERT_TRUE(d.p.http.respond(probeOf("127.0.0.1"), HttpResponse{200, ""}));
  d.p.queue.runPending();
  EXPECT_EQ(d.results, std::vector<std::optional<std::string>>{"127.0.0.1"});
  ASSERT_TRUE(d.p.http.respond(probeOf("127.0.0.1"), std::nullopt));
  d.p.queue.runPending();
  EXPECT_EQ(d.results, (std::vector<std::optional<std::string>>{"127.0.0.1", std::nullopt}));
}

}  // namespace
}  // namespace mw
