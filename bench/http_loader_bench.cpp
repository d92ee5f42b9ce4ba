// The URL loader against a loopback server: how often its thread wakes up, and how long a
// request takes from send() to completion.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include "platform/curl/curl_http_loader.h"
#include "support/loopback_server.h"

namespace {

using mw::platform::CurlHttpLoader;
using mw::platform::HttpRequest;
using mw::platform::HttpResponse;

std::optional<HttpResponse> fetch(CurlHttpLoader& loader, const std::string& url) {
  std::promise<std::optional<HttpResponse>> done;
  std::future<std::optional<HttpResponse>> answer = done.get_future();
  HttpRequest request;
  request.url = url;
  request.timeoutSeconds = 10.0;
  loader.send(std::move(request), [&done](std::optional<HttpResponse> response) {
    done.set_value(std::move(response));
  });
  return answer.get();
}

// One request, then the loader is left alone for range(0) milliseconds. A loader that polls
// would show wake-ups in the quiet time; this one should show none.
void BM_IdleLoaderWakeups(benchmark::State& state) {
  mw::test::LoopbackServer server;
  server.answer("/ping", 200, "pong");
  CurlHttpLoader loader;
  const std::string url = server.url("/ping");
  const std::chrono::milliseconds quiet(state.range(0));

  std::uint64_t requestWakeups = 0;
  std::uint64_t idleWakeups = 0;
  for (auto _ : state) {
    const std::uint64_t before = loader.wakeups();
    if (!fetch(loader, url)) {
      state.SkipWithError("the loopback request failed");
      break;
    }
    const std::uint64_t settled = loader.wakeups();
    std::this_thread::sleep_for(quiet);
    idleWakeups += loader.wakeups() - settled;
    requestWakeups += settled - before;
  }
  state.counters["idle_wakeups"] = benchmark::Counter(static_cast<double>(idleWakeups));
  state.counters["idle_s"] = benchmark::Counter(static_cast<double>(state.iterations()) *
                                                std::chrono::duration<double>(quiet).count());
  state.counters["wakeups_per_request"] =
      benchmark::Counter(static_cast<double>(requestWakeups), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_IdleLoaderWakeups)
    ->Arg(1000)
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// A GET from send() to its completion. The loopback server takes a new connection for each
// request, so the figure includes the TCP handshake.
void BM_LoopbackRoundTrip(benchmark::State& state) {
  mw::test::LoopbackServer server;
  server.answer("/static/icon.png", 200, std::string(1024, 'x'));
  CurlHttpLoader loader;
  const std::string url = server.url("/static/icon.png");
  if (!fetch(loader, url)) {  // the first request also pays for libcurl's setup
    state.SkipWithError("the loopback request failed");
    return;
  }

  const std::uint64_t before = loader.wakeups();
  for (auto _ : state) {
    std::optional<HttpResponse> response = fetch(loader, url);
    if (!response) {
      state.SkipWithError("the loopback request failed");
      break;
    }
    benchmark::DoNotOptimize(response);
  }
  state.counters["requests_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["wakeups_per_request"] = benchmark::Counter(
      static_cast<double>(loader.wakeups() - before), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_LoopbackRoundTrip)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

// The one entry point of the benchmark program (the build links every file of bench/ into
// one executable).
