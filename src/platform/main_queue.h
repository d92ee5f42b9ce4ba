#pragma once

#include <functional>
#include <memory>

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
};

}  // namespace mw::platform
