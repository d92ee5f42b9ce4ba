#include <algorithm>
#include <memory>
#include <utility>

#include "platform/gtk/gtk_backend.h"

namespace mw::gtk {

namespace {

struct TaskBox {
  platform::MainQueue::Task task;
};

gboolean runTaskOnce(gpointer data) {
  static_cast<TaskBox*>(data)->task();
  return G_SOURCE_REMOVE;
}

void deleteTaskBox(gpointer data) { delete static_cast<TaskBox*>(data); }

guint milliseconds(double seconds) {
  return static_cast<guint>(std::max(0.0, seconds) * 1000.0 + 0.5);
}

// A repeating GLib timeout. The source holds one reference to the shared state, the Timer
// handle another; whichever goes last frees it.
class GlibTimer : public platform::Timer {
 public:
  struct State {
    platform::MainQueue::Task tick;
    guint source = 0;
    bool valid = true;
    bool dispatching = false;
  };

  GlibTimer(double seconds, platform::MainQueue::Task tick) : state_(std::make_shared<State>()) {
    state_->tick = std::move(tick);
    state_->source = g_timeout_add_full(G_PRIORITY_DEFAULT, milliseconds(seconds), &GlibTimer::fire,
                                        new std::shared_ptr<State>(state_), &GlibTimer::release);
  }
  ~GlibTimer() override { invalidate(); }

  void invalidate() override {
    if (!state_->valid) return;
    state_->valid = false;
    // During its own tick the source is removed by the tick's return value instead.
    if (!state_->dispatching && state_->source) g_source_remove(state_->source);
    state_->source = 0;
  }
  bool isValid() const override { return state_->valid; }

 private:
  static gboolean fire(gpointer data) {
    auto state = *static_cast<std::shared_ptr<State>*>(data);
    if (!state->valid) return G_SOURCE_REMOVE;
    state->dispatching = true;
    state->tick();
    state->dispatching = false;
    return state->valid ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
  }
  static void release(gpointer data) { delete static_cast<std::shared_ptr<State>*>(data); }

  std::shared_ptr<State> state_;
};

}  // namespace

void GlibMainQueue::post(Task task) {
  // g_idle_add_full is safe from any thread and wakes the main context; the task always
  // runs later, never inside the caller.
  g_idle_add_full(G_PRIORITY_DEFAULT, runTaskOnce, new TaskBox{std::move(task)}, deleteTaskBox);
}

void GlibMainQueue::postAfter(double seconds, Task task) {
  g_timeout_add_full(G_PRIORITY_DEFAULT, milliseconds(seconds), runTaskOnce,
                     new TaskBox{std::move(task)}, deleteTaskBox);
}

std::shared_ptr<platform::Timer> GlibMainQueue::scheduleRepeating(double seconds, Task tick) {
  return std::make_shared<GlibTimer>(seconds, std::move(tick));
}

platform::MainQueue::Poster GlibMainQueue::poster() {
  return [](Task task) {
    g_idle_add_full(G_PRIORITY_DEFAULT, runTaskOnce, new TaskBox{std::move(task)}, deleteTaskBox);
  };
}

}  // namespace mw::gtk
