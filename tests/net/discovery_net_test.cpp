// Server discovery over real HTTP: the libcurl loader probing loopback servers that stand in
// for this machine (127.0.0.1) and for remote Studio machines (127.0.0.2, 127.0.0.3, ...),
// all on one port, as discovery probes every candidate on the same port.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "server/suite_server.h"
#include "support/foreign_listener.h"
#include "support/loopback_server.h"
#include "support/real_time_queue.h"

namespace mw {
namespace {

using namespace std::chrono_literals;
using test::LoopbackServer;
using test::NetPlatform;
using test::Reply;

constexpr const char* kProbe = "/static/icon.png";

std::string address(int n) { return "127.0.0." + std::to_string(n); }

// Loopback servers on 127.0.0.1 up to 127.0.0.<count>, sharing one port.
class Hosts {
 public:
  explicit Hosts(int count) {
    // The port the kernel hands out for 127.0.0.1 may be taken on another address; try again.
    for (int attempt = 0; attempt < 20 && servers_.empty(); ++attempt) {
      std::vector<std::unique_ptr<LoopbackServer>> made;
      made.push_back(std::make_unique<LoopbackServer>(address(1)));
      bool all = made.back()->listening();
      for (int n = 2; all && n <= count; ++n) {
        made.push_back(std::make_unique<LoopbackServer>(address(n), made.front()->port()));
        all = made.back()->listening();
      }
      if (all) servers_ = std::move(made);
    }
  }
  bool ready() const { return !servers_.empty(); }
  int port() const { return servers_.front()->port(); }
  // The server of 127.0.0.<n>.
  LoopbackServer& at(int n) { return *servers_.at(n - 1); }
  std::string probeUrl(int n) { return at(n).url(kProbe); }

 private:
  std::vector<std::unique_ptr<LoopbackServer>> servers_;
};

// One discovery on the real loader, with the given stored host and built-in hosts.
struct Discovery {
  Discovery(const std::optional<std::string>& stored, const std::optional<std::string>& builtIn) {
    if (stored) SuiteServer::save(net.fakes.environment, *stored);
    if (builtIn) net.fakes.bundle.setString("MWHosts", *builtIn);
  }

  void start(int port) {
    SuiteServer::resolve(net.platform, port, kProbe,
                         [this](std::optional<std::string> host) { results.push_back(host); });
  }
  bool decided() {
    return net.runUntil([&] { return !results.empty(); });
  }
  // Waits until every probe sent has completed and whatever it posted has run, so a second
  // report would have shown by then.
  bool settled() {
    return net.runUntil([&] { return net.requests.completedTotal() == net.requests.sentTotal(); });
  }

  std::vector<std::optional<std::string>> results;
  NetPlatform net;
};

using Script = std::function<void(LoopbackServer&)>;
Script status(int code) {
  return [code](LoopbackServer& s) { s.answer(kProbe, code); };
}
const Script kDrop = [](LoopbackServer& s) { s.drop(kProbe); };
const Script kHang = [](LoopbackServer& s) { s.hang(kProbe); };

TEST(DiscoveryNet, TheFirstReachableCandidateInPreferenceOrderWins) {
  struct Case {
    const char* name;
    Script local, stored, builtIn;
    std::optional<std::string> winner;
  };
  const Script redirectToMissing = [](LoopbackServer& s) { s.redirect(kProbe, "/moved"); };
  const std::vector<Case> cases = {
      {"this machine answers 200", status(200), status(200), status(200), address(1)},
      {"this machine redirects to a missing page", redirectToMissing, status(200), status(200),
       address(1)},
      {"this machine answers 404", status(404), status(200), status(200), address(1)},
      {"503 here: the stored host", status(503), status(200), status(200), address(2)},
      {"connection closed here: the stored host", kDrop, status(404), status(200), address(2)},
      {"no answer here within its second: the stored host", kHang, status(200), status(200),
       address(2)},
      {"500 here and at the stored host: the built-in host", status(500), status(500), status(302),
       address(3)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Hosts hosts(3);
    ASSERT_TRUE(hosts.ready());
    c.local(hosts.at(1));
    c.stored(hosts.at(2));
    c.builtIn(hosts.at(3));
    Discovery d(address(2), address(3));
    d.start(hosts.port());

    ASSERT_TRUE(d.decided());
    ASSERT_TRUE(d.settled());
    EXPECT_EQ(d.results, std::vector<std::optional<std::string>>{c.winner});
    for (int n = 1; n <= 3; ++n) EXPECT_EQ(hosts.at(n).hits(kProbe), 1) << address(n);
  }
}

// Another user's program on this machine's port is not this user's Studio: it is passed over,
// and is sent nothing, though it would answer 200.
TEST(DiscoveryNet, AnotherUsersProgramOnThisMachinesPortIsPassedOver) {
  test::ForeignListener foreign(address(1));
  if (!foreign.available()) GTEST_SKIP() << "no listener of another user: " << foreign.whyNot();
  LoopbackServer stored(address(2), foreign.port());
  ASSERT_TRUE(stored.listening());
  stored.answer(kProbe, 200);
  Discovery d(address(2), std::nullopt);
  d.start(foreign.port());

  ASSERT_TRUE(d.decided());
  EXPECT_EQ(d.results, std::vector<std::optional<std::string>>{address(2)});
  const auto connections = foreign.connections(1);
  EXPECT_EQ(connections, std::vector<std::size_t>(connections.size(), 0));
}

TEST(DiscoveryNet, ARemoteThatAnswersFirstDoesNotBeatThisMachine) {
  Hosts hosts(2);
  ASSERT_TRUE(hosts.ready());
  // This machine answers within its one second, but long after the remote.
  hosts.at(1).answer(kProbe, Reply{200, "", {}, 600ms});
  hosts.at(2).answer(kProbe, 200);
  Discovery d(address(2), std::nullopt);
  d.start(hosts.port());

  // The remote's answer is in and handled, and decides nothing while this machine may
  // still answer.
  ASSERT_TRUE(d.net.runUntil([&] { return d.net.requests.completed(hosts.probeUrl(2)) == 1; }));
  ASSERT_EQ(d.net.requests.completed(hosts.probeUrl(1)), 0);
  EXPECT_TRUE(d.results.empty());

  ASSERT_TRUE(d.decided());
  EXPECT_EQ(d.results, std::vector<std::optional<std::string>>{address(1)});
}

TEST(DiscoveryNet, ARemoteThatNeverAnswersDoesNotHoldBackTheDecision) {
  Hosts hosts(2);
  ASSERT_TRUE(hosts.ready());
  hosts.at(1).answer(kProbe, 200);
  hosts.at(2).hang(kProbe);
  Discovery d(address(2), std::nullopt);
  d.start(hosts.port());

  ASSERT_TRUE(d.decided());
  EXPECT_EQ(d.results, std::vector<std::optional<std::string>>{address(1)});
  // The decision came while the remote probe was still out, well inside its three seconds;
  // the remote holds it (it may even have arrived only after the decision).
  EXPECT_EQ(d.net.requests.sent(hosts.probeUrl(2)), 1);
  EXPECT_EQ(d.net.requests.completed(hosts.probeUrl(2)), 0);
  ASSERT_TRUE(hosts.at(2).waitForHits(kProbe, 1));
  EXPECT_EQ(d.net.requests.completed(hosts.probeUrl(2)), 0);

  // Releasing it ends the probe; its late result changes nothing.
  hosts.at(2).stop();
  ASSERT_TRUE(d.settled());
  EXPECT_EQ(d.results.size(), 1u);
}

TEST(DiscoveryNet, WhenEveryProbeFailsNothingIsReportedOnce) {
  Hosts hosts(3);
  ASSERT_TRUE(hosts.ready());
  hosts.at(1).answer(kProbe, 503);
  hosts.at(2).drop(kProbe);
  hosts.at(3).answer(kProbe, 500);
  // Nothing listens on 127.0.0.9: that probe is refused.
  Discovery d(address(9), address(2) + ", " + address(3));
  d.start(hosts.port());

  ASSERT_TRUE(d.decided());
  ASSERT_TRUE(d.settled());
  EXPECT_EQ(d.net.requests.sentTotal(), 4);
  EXPECT_EQ(d.results, std::vector<std::optional<std::string>>{std::nullopt});
}

TEST(DiscoveryNet, ACandidateThatNamesAnotherAddressIsNeverRequested) {
  Hosts hosts(2);
  ASSERT_TRUE(hosts.ready());
  hosts.at(1).answer(kProbe, 503);
  hosts.at(2).answer(kProbe, 200);
  hosts.at(2).answer("/", 200);
  // Each would reach the answering server on 127.0.0.2 if it were pasted into a URL.
  const std::string port = std::to_string(hosts.port());
  Discovery d("user@" + address(2),
              address(2) + ":" + port + kProbe + "?, " + address(2) + ":" + port + "#");
  d.start(hosts.port());

  ASSERT_TRUE(d.decided());
  ASSERT_TRUE(d.settled());
  EXPECT_EQ(d.results, std::vector<std::optional<std::string>>{std::nullopt});
  EXPECT_EQ(d.net.requests.sentTotal(), 1);
  EXPECT_EQ(hosts.at(2).hits(kProbe), 0);
  EXPECT_EQ(hosts.at(2).hits("/"), 0);
}

}  // namespace
}  // namespace mw
