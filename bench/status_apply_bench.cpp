// apply() on a large projects list: the badge total, the comparison with the last statuses
// and, when every status changes while the application is in the background, one
// notification per project.

#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "app/app_delegate.h"
#include "support/fake/fake_platform.h"

namespace {

using nlohmann::json;

json projects(std::int64_t count, const std::string& status) {
  json items = json::array();
  for (std::int64_t i = 0; i < count; ++i) {
    const std::string number = std::to_string(i);
    std::string id = "p", name = "Project ";
    id += number;
    name += number;
    items.push_back({{"id", id}, {"name", name}, {"status", status}, {"pending", i % 4}});
  }
  return items;
}

// range(0) projects whose statuses stay as they were: the usual poll.
void BM_ApplyUnchangedStatuses(benchmark::State& state) {
  mw::fake::FakePlatform p;
  mw::ProgramValues values;
  auto app = std::make_shared<mw::AppDelegate>(p.platform, values);
  const json items = projects(state.range(0), "drafting");
  app->statusPoller().apply(items);  // the first sight of each project only records it

  for (auto _ : state) app->statusPoller().apply(items);
  state.counters["projects"] = static_cast<double>(state.range(0));
  state.counters["notifications_per_call"] = benchmark::Counter(
      static_cast<double>(p.notifications.posted.size()), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_ApplyUnchangedStatuses)->Arg(10'000)->Unit(benchmark::kMillisecond);

// range(0) projects whose every status changes at each call while the application is in the
// background: each call raises one notification per project.
void BM_ApplyEveryStatusChanges(benchmark::State& state) {
  mw::fake::FakePlatform p;
  p.app.active = false;
  mw::ProgramValues values;
  auto app = std::make_shared<mw::AppDelegate>(p.platform, values);
  const json waiting = projects(state.range(0), "waiting");
  const json done = projects(state.range(0), "done");
  app->statusPoller().apply(waiting);

  bool flip = false;
  std::size_t notified = 0;
  for (auto _ : state) {
    app->statusPoller().apply(flip ? waiting : done);
    flip = !flip;
    state.PauseTiming();
    notified += p.notifications.posted.size();
    p.notifications.posted.clear();  // the fake keeps every one; do not let them pile up
    state.ResumeTiming();
  }
  state.counters["projects"] = static_cast<double>(state.range(0));
  state.counters["notifications_per_call"] =
      benchmark::Counter(static_cast<double>(notified), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_ApplyEveryStatusChanges)->Arg(10'000)->Unit(benchmark::kMillisecond);

}  // namespace
