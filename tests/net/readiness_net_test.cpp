// Service readiness over real HTTP: ping and waitForServer with the libcurl loader against a
// loopback server playing the Studio service.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "service/studio_service.h"
#include "support/loopback_server.h"
#include "support/real_time_queue.h"

namespace mw {
namespace {

using test::LoopbackServer;
using test::NetPlatform;

constexpr const char* kProbe = "/static/icon.png";

// A controller that has not launched: only its readiness methods are used.
struct Controller {
  // Every request sent has completed and whatever it posted has run.
  bool settled() {
    return net.runUntil([&] { return net.requests.completedTotal() == net.requests.sentTotal(); });
  }

  std::vector<bool> results;
  // Readiness asks the server in use; here, the loopback one of the test.
  void serve(const std::string& base) { service.serverChosen({"127.0.0.1", base}); }

  NetPlatform net;
  ProgramValues values;
  StudioService service{net.platform, values};
};

TEST(ReadinessNet, PingIsTrueOnlyWhenTheFinalAnswerIs200) {
  struct Case {
    const char* name;
    std::function<void(LoopbackServer&)> script;
    bool up;
  };
  const std::vector<Case> cases = {
      {"200", [](auto& s) { s.answer(kProbe, 200); }, true},
      {"redirected to a 200",
       [](auto& s) {
         s.redirect(kProbe, "/icons/studio.png");
         s.answer("/icons/studio.png", 200);
       },
       true},
      {"redirected to a 404", [](auto& s) { s.redirect(kProbe, "/icons/missing.png"); }, false},
      {"204", [](auto& s) { s.answer(kProbe, 204); }, false},
      {"404", [](auto& s) { s.answer(kProbe, 404); }, false},
      {"503", [](auto& s) { s.answer(kProbe, 503); }, false},
      {"connection closed", [](auto& s) { s.drop(kProbe); }, false},
      {"no answer within a second and a half", [](auto& s) { s.hang(kProbe); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackServer server;
    c.script(server);
    Controller controller;
    controller.serve(server.url(""));
    controller.service.ping([&](bool up) { controller.results.push_back(up); });

    ASSERT_TRUE(controller.net.runUntil([&] { return !controller.results.empty(); }));
    ASSERT_TRUE(controller.settled());
    EXPECT_EQ(controller.results, std::vector<bool>{c.up});
    EXPECT_EQ(server.hits(kProbe), 1);
  }

  SCOPED_TRACE("connection refused");
  Controller controller;
  controller.serve("http://127.0.0.1:" + std::to_string(test::unusedPort()));
  controller.service.ping([&](bool up) { controller.results.push_back(up); });
  ASSERT_TRUE(controller.net.runUntil([&] { return !controller.results.empty(); }));
  EXPECT_EQ(controller.results, std::vector<bool>{false});
}

TEST(ReadinessNet, AWaitEndsWithTheFirstProbeTheServiceAnswersAndProbesNoMore) {
  constexpr int kFailures = 3;
  struct Case {
    const char* name;
    // Makes the service unavailable at first; `comeUp` makes it answer.
    std::function<void(std::optional<LoopbackServer>&, int port)> startDown, comeUp;
  };
  const std::vector<Case> cases = {
      {"answering 503 at first",
       [](auto& server, int) {
         server.emplace();
         server->answer(kProbe, 503);
       },
       [](auto& server, int) { server->answer(kProbe, 200); }},
      {"not listening at first", [](auto&, int) {},
       [](auto& server, int port) {
         server.emplace("127.0.0.1", port);
         server->answer(kProbe, 200);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<LoopbackServer> server;
    const int port = test::unusedPort();
    c.startDown(server, port);
    Controller controller;
    const std::string base = "http://127.0.0.1:" + std::to_string(server ? server->port() : port);
    controller.serve(base);
    const std::string probe = base + kProbe;
    controller.service.waitForServer(40, [&](bool up) { controller.results.push_back(up); });

    // The service comes up once the wait has seen it fail kFailures times; the switch is
    // made on the main thread while the wait pauses, so the next probe is the first to
    // succeed.
    bool up = false;
    ASSERT_TRUE(controller.net.runUntil([&] {
      if (!up && controller.net.requests.completed(probe) >= kFailures) {
        c.comeUp(server, port);
        EXPECT_TRUE(server->listening());
        up = true;
      }
      return !controller.results.empty();
    }));
    ASSERT_TRUE(controller.settled());
    EXPECT_EQ(controller.results, std::vector<bool>{true});
    EXPECT_EQ(controller.net.requests.sent(probe), kFailures + 1);
    // Nothing is left to run: no retry is scheduled after the success.
    controller.net.runPending();
    EXPECT_EQ(controller.net.queue.size(), 0u);
  }
}

}  // namespace
}  // namespace mw
