#include "platform/gtk/bus_connection.h"

#include <utility>
#include <vector>

#include "platform/gtk/glib_ptr.h"

namespace mw::gtk {

struct BusConnection::State {
  GBusType type;
  GObjectPtr<GDBusConnection> connection;
  // Set while the connection is being asked for.
  GObjectPtr<GCancellable> cancellable;
  std::vector<std::function<void(GDBusConnection*)>> waiting;
};

BusConnection::BusConnection(GBusType type) : state_(std::make_shared<State>()) {
  state_->type = type;
}

BusConnection::~BusConnection() {
  if (state_->cancellable) g_cancellable_cancel(state_->cancellable.get());
}

void BusConnection::run(std::function<void(GDBusConnection*)> work) {
  State& state = *state_;
  if (state.connection && g_dbus_connection_is_closed(state.connection.get())) {
    state.connection = {};
  }
  if (state.connection) {
    work(state.connection.get());
    return;
  }
  state.waiting.push_back(std::move(work));
  if (state.cancellable) return;

  state.cancellable = GObjectPtr<GCancellable>::adopt(g_cancellable_new());
  // The request holds only a weak reference: if this object is gone when the answer comes,
  // the waiting work goes with it.
  g_bus_get(
      state.type, state.cancellable.get(),
      +[](GObject*, GAsyncResult* result, gpointer data) {
        auto* weak = static_cast<std::weak_ptr<State>*>(data);
        std::shared_ptr<State> state = weak->lock();
        delete weak;
        GError* error = nullptr;
        auto connection = GObjectPtr<GDBusConnection>::adopt(g_bus_get_finish(result, &error));
        g_clear_error(&error);
        if (!state) return;
        state->cancellable = {};
        auto waiting = std::exchange(state->waiting, {});
        // Without the bus there is nobody to tell; the work is dropped.
        if (!connection) return;
        state->connection = connection;
        for (auto& work : waiting) work(connection.get());
      },
      new std::weak_ptr<State>(state_));
}

}  // namespace mw::gtk
