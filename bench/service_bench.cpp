// Bringing the Studio service up from nothing: installAgent() through the launchctl stand-in
// to the demo service's first 200, and what the readiness wait adds on top of that.
//
// Each iteration starts with no job loaded (the previous one is booted out untimed) in a
// private home, runtime folder and port, so it measures a cold start of the service process.
//
//   BM_InstallToFirst200   installAgent(), then probes in a tight loop (short timeouts, 5 ms
//                          apart): when the service is really ready. Also models the
//                          product's 0.5-s probe pace over the same start to show which of
//                          its probes would be the first to see the 200.
//   BM_EnsureServiceFromNothing
//                          the product's own path, ensureService() on a real-time queue, until
//                          its completion: the probes and 0.5-s pauses it really spent.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "app/app_delegate.h"
#include "support/real_time_queue.h"
#include "support/service_rig.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr double kProductPace = 0.5;  // the readiness wait's pause after a failed probe

double msSince(Clock::time_point start, Clock::time_point end = Clock::now()) {
  return std::chrono::duration<double, std::milli>(end - start).count();
}

// The shared rig (support/service_rig.h) with the controller on the real loader, counted,
// the real process runner and a real-time queue.
class BenchRig {
 public:
  BenchRig() = default;
  // Boots the job out untimed; the shared rig then kills what is left and restores the
  // environment.
  ~BenchRig() {
    unload();
    app_.reset();
  }

  BenchRig(const BenchRig&) = delete;
  BenchRig& operator=(const BenchRig&) = delete;

  mw::AppDelegate& app() { return *app_; }
  mw::test::NetPlatform& net() { return rig_.net; }
  const mw::test::CountingHttpLoader& counted() const { return counting_; }
  std::string probeUrl() const { return rig_.values.BASE + mw::StudioService::probePath; }

  // Back to "nothing loaded": the service stopped and its property list gone.
  void unload() {
    app_->service().launchctl(
        {"bootout", "gui/" + app_->service().uid() + "/" + rig_.values.AGENT_LABEL});
    std::error_code ignored;
    fs::remove(app_->service().plistPath(), ignored);
  }

  // One probe with a short timeout, waited for on this thread.
  bool probe() {
    std::promise<bool> done;
    std::future<bool> answer = done.get_future();
    rig_.net.http.send({.url = probeUrl(), .timeoutSeconds = 0.25},
                       [&done](std::optional<mw::platform::HttpResponse> response) {
                         done.set_value(response && response->status == 200);
                       });
    return answer.get();
  }

 private:
  mw::test::ServiceRig rig_;
  // The real loader (counted) and queue, and real processes in place of the fake runner.
  mw::test::CountingHttpLoader counting_{rig_.net.http};
  mw::platform::Platform platform_ = rig_.platformWith(counting_);
  std::shared_ptr<mw::AppDelegate> app_ = std::make_shared<mw::AppDelegate>(platform_, rig_.values);
};

void BM_InstallToFirst200(benchmark::State& state) {
  BenchRig rig;
  double installMs = 0, first200Ms = 0, readyAfterInstallMs = 0, tightProbes = 0;
  double productPauses = 0, productFirst200Ms = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    rig.app().service().installAgent();
    const auto installed = Clock::now();
    // The last refused probe and the first answered one bracket the moment the service
    // became ready; their midpoint stands for it.
    auto lastMiss = installed;
    bool up = false;
    int probes = 0;
    while (Clock::now() - installed < 30s) {
      const auto sent = Clock::now();
      ++probes;
      if ((up = rig.probe())) {
        const auto answered = Clock::now();
        const double ready = (msSince(installed, lastMiss) + msSince(installed, sent)) / 2;
        // The product probes at once after installing and then after every 0.5-s pause,
        // each refused probe costing next to nothing: probe k starts at about k * 0.5 s.
        const double pauses = std::ceil(ready / (kProductPace * 1000));
        installMs += msSince(start, installed);
        first200Ms += msSince(start, answered);
        readyAfterInstallMs += ready;
        productPauses += pauses;
        productFirst200Ms +=
            msSince(start, installed) + pauses * kProductPace * 1000 + msSince(sent, answered);
        break;
      }
      lastMiss = Clock::now();
      std::this_thread::sleep_for(5ms);
    }
    tightProbes += probes;
    state.PauseTiming();
    rig.unload();
    state.ResumeTiming();
    if (!up) {
      state.SkipWithError("the demo service never answered 200");
      break;
    }
  }
  using benchmark::Counter;
  state.counters["install_ms"] = Counter(installMs, Counter::kAvgIterations);
  state.counters["first200_ms"] = Counter(first200Ms, Counter::kAvgIterations);
  state.counters["ready_after_install_ms"] = Counter(readyAfterInstallMs, Counter::kAvgIterations);
  state.counters["tight_probes"] = Counter(tightProbes, Counter::kAvgIterations);
  state.counters["product_pauses"] = Counter(productPauses, Counter::kAvgIterations);
  state.counters["product_first200_ms"] = Counter(productFirst200Ms, Counter::kAvgIterations);
}
BENCHMARK(BM_InstallToFirst200)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(8);

void BM_EnsureServiceFromNothing(benchmark::State& state) {
  BenchRig rig;
  double probes = 0, pauses = 0, ensureMs = 0;
  for (auto _ : state) {
    const int before = rig.counted().sent(rig.probeUrl());
    const auto start = Clock::now();
    std::optional<bool> result;
    rig.app().service().ensureService([&](bool up) { result = up; });
    rig.net().runUntil([&] { return result.has_value(); }, 60s);
    ensureMs += msSince(start);
    const int sent = rig.counted().sent(rig.probeUrl()) - before;
    probes += sent;
    // The first probe finds nothing and triggers the install; every further failed probe of
    // the wait is followed by one pause.
    pauses += std::max(0, sent - 2);
    state.PauseTiming();
    rig.unload();
    state.ResumeTiming();
    if (result != true) {
      state.SkipWithError("ensureService did not bring the demo service up");
      break;
    }
  }
  using benchmark::Counter;
  state.counters["ensure_ms"] = Counter(ensureMs, Counter::kAvgIterations);
  state.counters["probes"] = Counter(probes, Counter::kAvgIterations);
  state.counters["pauses"] = Counter(pauses, Counter::kAvgIterations);
}
BENCHMARK(BM_EnsureServiceFromNothing)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(8);

}  // namespace
