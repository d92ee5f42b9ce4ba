/*
 * Keeps tasks in a heap ordered by due time and then by posting sequence, all under one mutex.
 * push() adds a task and wakes any sleeper, while runUntil() and runPending() take due tasks one
 * at a time and run each with the lock released, so a task may post again. Repeating timers
 * re-post themselves through postAfter() and keep only a weak reference to themselves in the
 * queue. CountingHttpLoader counts sent and completed requests per URL in a shared block that its
 * completions keep alive, then pokes the queue so a waiting runUntil() checks its condition again.
 */
#include "support/real_time_queue.h"

#include <algorithm>
#include <utility>

namespace mw::test {

namespace {

// Must be owned by a shared_ptr before arm() is called, since arm() takes shared_from_this();
// invalidate() makes the queued tick return without running or re-arming.
class RealTimeTimer final : public platform::Timer,
                            public std::enable_shared_from_this<RealTimeTimer> {
 public:
  RealTimeTimer(RealTimeQueue& queue, double interval, platform::MainQueue::Task tick)
      : queue_(queue), interval_(interval), tick_(std::move(tick)) {}

  void invalidate() override { valid_ = false; }
  bool isValid() const override { return valid_; }

  // Queues the next tick. The queue holds only a weak reference, so a timer whose owner let
  // go of it stops ticking.
  void arm() {
    std::weak_ptr<RealTimeTimer> weak = shared_from_this();
    queue_.postAfter(interval_, [weak] {
      auto self = weak.lock();
      if (!self || !self->valid_) return;
      // Re-arming before the tick lets the tick invalidate its own timer: the next queued run then
      // finds valid_ false and stops.
      self->arm();
      self->tick_();
    });
  }

 private:
  RealTimeQueue& queue_;
  double interval_;
  platform::MainQueue::Task tick_;
  bool valid_ = true;  // main thread only
};

}  // namespace

RealTimeQueue::~RealTimeQueue() {
  // The tasks may hold the last reference to objects that post again when destroyed; take
  // them out first so that no such post finds the queue half torn down.
  std::priority_queue<Entry, std::vector<Entry>, Later> dropped;
  {
    std::lock_guard lock(mutex_);
    std::swap(dropped, entries_);
  }
}

void RealTimeQueue::push(Clock::time_point due, Task task) {
  {
    std::lock_guard lock(mutex_);
    // seq_ breaks ties: two tasks due at the same instant with seq 7 and 8 run 7 first, because
    // Later puts the lower seq on top.
    entries_.push(Entry{due, seq_++, std::move(task)});
  }
  // Notified after the lock is released, so the woken runUntil() does not block at once on the
  // mutex.
  changed_.notify_all();
}

void RealTimeQueue::post(Task task) { push(Clock::now(), std::move(task)); }

void RealTimeQueue::postAfter(double seconds, Task task) {
  // A negative delay is clamped to zero, so postAfter(-1, t) is due at once.
  const auto delay = std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double>(std::max(0.0, seconds)));
  push(Clock::now() + delay, std::move(task));
}

std::shared_ptr<platform::Timer> RealTimeQueue::scheduleRepeating(double seconds, Task tick) {
  auto timer = std::make_shared<RealTimeTimer>(*this, seconds, std::move(tick));
  timer->arm();
  return timer;
}

std::optional<RealTimeQueue::Task> RealTimeQueue::takeDue(Clock::time_point now) {
  if (entries_.empty() || entries_.top().due > now) return std::nullopt;
  // The heap only hands out const references; the entry is dropped right after.
  Task task = std::move(const_cast<Entry&>(entries_.top()).task);
  entries_.pop();
  return task;
}

bool RealTimeQueue::runUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  std::unique_lock lock(mutex_);
  for (;;) {
    lock.unlock();
    // done() is asked without the lock, so it may call size() or post() without deadlocking on the
    // non-recursive mutex.
    if (done()) return true;
    lock.lock();

    const auto now = Clock::now();
    if (auto task = takeDue(now)) {
      lock.unlock();
      (*task)();
      task.reset();  // whatever it captured goes now, outside the lock
      lock.lock();
      continue;
    }
    if (now >= deadline) {
      lock.unlock();
      return done();
    }
    const auto wake = entries_.empty() ? deadline : std::min(entries_.top().due, deadline);
    // seen is read under the lock, so any push after this point changes seq_ and a post from
    // another thread cannot slip between the check and the sleep; spurious wake-ups fail the
    // predicate and keep waiting.
    const std::uint64_t seen = seq_;
    changed_.wait_until(lock, wake, [&] { return seq_ != seen; });
  }
}

std::size_t RealTimeQueue::runPending() {
  std::size_t ran = 0;
  std::unique_lock lock(mutex_);
  // Clock::now() is read afresh each round, so tasks that the running ones post for now are taken
  // in the same call.
  while (auto task = takeDue(Clock::now())) {
    lock.unlock();
    (*task)();
    task.reset();
    ++ran;
    lock.lock();
  }
  return ran;
}

std::size_t RealTimeQueue::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

void CountingHttpLoader::send(platform::HttpRequest request, Completion completion) {
  std::string url = request.url;
  {
    std::lock_guard lock(counts_->mutex);
    ++counts_->sent[url];
  }
  inner_.send(std::move(request),
              [counts = counts_, wake = wake_, url = std::move(url),
               completion = std::move(completion)](std::optional<platform::HttpResponse> response) {
                completion(std::move(response));
                {
                  std::lock_guard lock(counts->mutex);
                  ++counts->completed[url];
                }
                // The empty task bumps seq_ and notifies, which ends a runUntil() sleep so that it
                // asks its done() again.
                if (wake) wake->post([] {});
              });
}

int CountingHttpLoader::total(const std::map<std::string, int>& counts) {
  int sum = 0;
  for (const auto& entry : counts) sum += entry.second;
  return sum;
}

int CountingHttpLoader::sent(const std::string& url) const {
  std::lock_guard lock(counts_->mutex);
  auto found = counts_->sent.find(url);
  // find() rather than operator[], so asking about an unknown URL returns 0 without adding an
  // entry.
  return found == counts_->sent.end() ? 0 : found->second;
}

int CountingHttpLoader::completed(const std::string& url) const {
  std::lock_guard lock(counts_->mutex);
  auto found = counts_->completed.find(url);
  return found == counts_->completed.end() ? 0 : found->second;
}

int CountingHttpLoader::sentTotal() const {
  std::lock_guard lock(counts_->mutex);
  return total(counts_->sent);
}

int CountingHttpLoader::completedTotal() const {
  std::lock_guard lock(counts_->mutex);
  return total(counts_->completed);
}

}  // namespace mw::test
