#pragma once

// A main queue that runs on real time, and a platform that pairs it with the real URL loader,
// for tests and benchmarks that talk HTTP to real servers while everything else stays fake.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <queue>
#include <string>
#include <vector>

#include "platform/curl/curl_http_loader.h"
#include "platform/main_queue.h"
#include "platform/platform.h"
#include "support/fake/fake_platform.h"

namespace mw::test {

// The test's own thread plays the main thread: it calls runUntil(), which runs each task when
// it falls due and otherwise sleeps on a condition variable until the next deadline or the
// next post() from any thread. Nothing spins while waiting.
//
// post() is thread-safe, as the loader's completions need. postAfter(), scheduleRepeating()
// and the run calls belong to the main thread, as everywhere else; postAfter() is safe from
// any thread all the same. Tasks still queued when the queue is destroyed are dropped
// without running.
class RealTimeQueue final : public platform::MainQueue {
 public:
  using Clock = std::chrono::steady_clock;

  RealTimeQueue() = default;
  ~RealTimeQueue() override;
  RealTimeQueue(const RealTimeQueue&) = delete;
  RealTimeQueue& operator=(const RealTimeQueue&) = delete;

  void post(Task task) override;
  void postAfter(double seconds, Task task) override;
  // Ticks every `seconds` after the previous tick was due, as a run loop timer does.
  std::shared_ptr<platform::Timer> scheduleRepeating(double seconds, Task tick) override;
  Poster poster() override { return relay_.poster(); }

  // Runs due tasks, in the order of their deadlines (and of posting, for equal ones), until
  // `done` holds or `timeout` has passed; returns done() as last seen. `done` is asked first,
  // after every task and whenever the queue wakes up, all on the calling thread. A condition
  // that another thread changes without posting is seen only at the next wake-up, so wait
  // for such things where they happen (LoopbackServer::waitForHits, for one).
  bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout);

  // Runs every task that is due now, including those they post for now; returns how many ran.
  std::size_t runPending();

  // Tasks waiting, due or not.
  std::size_t size() const;

 private:
  struct Entry {
    Clock::time_point due;
    std::uint64_t seq;
    Task task;
  };
  struct Later {
    bool operator()(const Entry& a, const Entry& b) const {
      return a.due != b.due ? a.due > b.due : a.seq > b.seq;
    }
  };
  void push(Clock::time_point due, Task task);
  // Takes the earliest task if it is due at `now`; called with the lock held.
  std::optional<Task> takeDue(Clock::time_point now);

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::priority_queue<Entry, std::vector<Entry>, Later> entries_;
  std::uint64_t seq_ = 0;  // also tells a sleeping runUntil() that something was queued
  platform::PostRelay relay_{*this};  // last: closed before the entries go
};

// Forwards every request to another loader and keeps count of what was sent and completed,
// so a test can tell "the reply has been handled" apart from "the reply never came" without
// waiting on the clock. The count of a completion goes up only after the wrapped completion
// has returned, so anything it posted is already in the main queue by then.
//
// Given a queue, each completion also posts an empty task to it once counted, so that a
// runUntil() waiting for a count wakes up for it.
//
// The counts live as long as the last outstanding completion, so this wrapper may go before
// the loader it wraps, which completes what is still out when it shuts down; the queue must
// outlive the wrapped loader.
class CountingHttpLoader final : public platform::HttpLoader {
 public:
  explicit CountingHttpLoader(platform::HttpLoader& inner, platform::MainQueue* wake = nullptr)
      : inner_(inner), wake_(wake), counts_(std::make_shared<Counts>()) {}

  void send(platform::HttpRequest request, Completion completion) override;

  // Requests sent for `url` so far, and how many of them have completed.
  int sent(const std::string& url) const;
  int completed(const std::string& url) const;
  // Every request sent, of any URL, and how many of them have completed.
  int sentTotal() const;
  int completedTotal() const;

 private:
  struct Counts {
    std::mutex mutex;
    std::map<std::string, int> sent;
    std::map<std::string, int> completed;
  };
  static int total(const std::map<std::string, int>& counts);

  platform::HttpLoader& inner_;
  platform::MainQueue* wake_;
  std::shared_ptr<Counts> counts_;
};

// The fake platform with the real URL loader and the real-time queue in their places:
// AppDelegate and SuiteServer then send real requests and see their completions on the
// test's thread, while files, bundle, defaults, views, notifications and the dock tile stay
// the recording fakes. `platform` sends through `requests`, which counts what the real
// loader was given and has completed.
//
// The fakes' own callbacks (the cookie store's answers, view animations) still go to the fake
// queue, `fakes.queue`; runUntil() here runs those too, whenever it looks at `done`.
//
// Programs that use this link mw_system (the libcurl loader). Members are declared so that
// the loader goes first on destruction: its last completions post to the queue, which must
// still be there.
struct NetPlatform {
  fake::FakePlatform fakes;
  RealTimeQueue queue;
  platform::CurlHttpLoader http;
  CountingHttpLoader requests{http, &queue};
  platform::Platform platform = with(requests);

  // The same platform with another loader in place of `requests`.
  platform::Platform with(platform::HttpLoader& loader) {
    return platform::Platform{
        fakes.app,           queue,      fakes.views,     fakes.defaults, fakes.bundle,
        fakes.environment,   loader,     fakes.processes, fakes.alerts,   fakes.workspace,
        fakes.notifications, fakes.dock, fakes.sounds};
  }

  bool runUntil(const std::function<bool()>& done,
                std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    return queue.runUntil(
        [&] {
          fakes.queue.runPending();
          return done();
        },
        timeout);
  }
  // Runs what is due now on both queues, until neither has anything left to run.
  void runPending() {
    do fakes.queue.runPending();
    while (queue.runPending() > 0);
  }
};

}  // namespace mw::test
