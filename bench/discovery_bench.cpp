// How long discovery takes to decide when this machine answers and a remote candidate never
// does. Waiting for every probe would take the remote's whole 3-second timeout; deciding as
// soon as the answer is certain should take about one loopback round trip.

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "server/suite_server.h"
#include "support/loopback_server.h"
#include "support/real_time_queue.h"

namespace {

using namespace std::chrono_literals;
using mw::test::LoopbackServer;

constexpr const char* kProbe = "/static/icon.png";
constexpr double kWaitForAllSeconds = 3.0;  // the remote probe's timeout

// This machine on 127.0.0.1 and a remote Studio machine on 127.0.0.2, on one port.
struct TwoHosts {
  TwoHosts() {
    for (int attempt = 0; attempt < 20; ++attempt) {
      local = std::make_unique<LoopbackServer>("127.0.0.1");
      if (!local->listening()) continue;
      remote = std::make_unique<LoopbackServer>("127.0.0.2", local->port());
      if (remote->listening()) return;
    }
    remote.reset();
  }
  bool ready() const { return local && remote && local->listening() && remote->listening(); }

  std::unique_ptr<LoopbackServer> local, remote;
};

void BM_DiscoveryDecisionWithAHungRemote(benchmark::State& state) {
  TwoHosts hosts;
  if (!hosts.ready()) {
    state.SkipWithError("no common port on 127.0.0.1 and 127.0.0.2");
    return;
  }
  hosts.local->answer(kProbe, 200);
  hosts.remote->hang(kProbe);

  mw::test::NetPlatform net;
  mw::SuiteServer::save(net.fakes.environment, "127.0.0.2");
  const int port = hosts.local->port();

  // One decision; false when it did not pick this machine.
  auto decide = [&] {
    std::optional<std::optional<std::string>> result;
    mw::SuiteServer::resolve(net.platform, port, kProbe,
                             [&](std::optional<std::string> host) { result = host; });
    return net.runUntil([&] { return result.has_value(); }, 10s) && *result == "127.0.0.1";
  };
  if (!decide()) {  // the first request also pays for libcurl's setup
    state.SkipWithError("discovery did not choose this machine");
    return;
  }

  double seconds = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    if (!decide()) {
      state.SkipWithError("discovery did not choose this machine");
      break;
    }
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  const double mean = seconds / static_cast<double>(state.iterations());
  state.counters["decision_ms"] = mean * 1000.0;
  state.counters["ratio_vs_wait_all"] = mean / kWaitForAllSeconds;
}
// Each decision leaves a probe hanging for three seconds; a bounded number of them keeps the
// servers' threads and the process's descriptors in check.
BENCHMARK(BM_DiscoveryDecisionWithAHungRemote)
    ->Iterations(200)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
