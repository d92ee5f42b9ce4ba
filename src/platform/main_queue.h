#pragma once

#include <functional>
#include <memory>
#include <mutex>

namespace mw::platform {

// A repeating timer handed out by MainQueue. Invalidating it stops further ticks; dropping
// the last reference invalidates it too, so a timer never outlives its owner.
class Timer {
 public:
  virtual ~Timer() = default;
  virtual void invalidate() = 0;
  virtual bool isValid() const = 0;
};

// The main thread's run loop. post() may be called from any thread; everything else, and
// every task it runs, belongs to the main thread.
class MainQueue {
 public:
  using Task = std::function<void()>;
  virtual ~MainQueue() = default;

  virtual void post(Task task) = 0;
  virtual void postAfter(double seconds, Task task) = 0;
  virtual std::shared_ptr<Timer> scheduleRepeating(double seconds, Task tick) = 0;

  // Posts from any thread, like post(), but may be kept by work that can outlive the queue
  // (a loader's completion): once the queue has gone, what it posts is dropped. Code that
  // runs off the main thread holds one of these, never the queue itself.
  using Poster = std::function<void(Task)>;
  virtual Poster poster() = 0;
};

// For queues whose post() needs the queue object: hands out posters that reach the queue
// while it exists. Declared as the queue's last member, so it is closed before anything else
// of the queue goes.
class PostRelay {
 public:
  explicit PostRelay(MainQueue& queue) : state_(std::make_shared<State>(&queue)) {}
  ~PostRelay() {
    std::lock_guard lock(state_->mutex);
    state_->queue = nullptr;
  }
  PostRelay(const PostRelay&) = delete;
  PostRelay& operator=(const PostRelay&) = delete;

  MainQueue::Poster poster() const {
    return [state = state_](MainQueue::Task task) {
      std::lock_guard lock(state->mutex);
      if (state->queue) state->queue->post(std::move(task));
    };
  }

 private:
  struct State {
    explicit State(MainQueue* q) : queue(q) {}
    std::mutex mutex;
    MainQueue* queue;
  };
  std::shared_ptr<State> state_;
};

}  // namespace mw::platform
