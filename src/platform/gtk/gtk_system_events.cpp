#include "platform/gtk/gtk_system_events.h"

#include <utility>

namespace mw::gtk {

struct SystemEvents::State {
  std::function<void()> woke;
  std::function<void()> networkAvailable;
  GObjectPtr<GCancellable> cancellable = GObjectPtr<GCancellable>::adopt(g_cancellable_new());
  GObjectPtr<GDBusConnection> systemBus;
  guint sleepSubscription = 0;
  GNetworkMonitor* monitor = nullptr;  // GIO's own default, never freed
  gulong monitorHandler = 0;
  bool networkWasAvailable = true;
};

namespace {

void onPrepareForSleep(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                       GVariant* parameters, gpointer data) {
  gboolean sleeping = TRUE;
  if (g_variant_is_of_type(parameters, G_VARIANT_TYPE("(b)")))
    g_variant_get(parameters, "(b)", &sleeping);
  // True as the computer goes to sleep, false as it comes back.
  if (!sleeping) (*static_cast<std::function<void()>*>(data))();
}

}  // namespace

SystemEvents::SystemEvents(std::function<void()> woke, std::function<void()> networkAvailable)
    : state_(std::make_shared<State>()) {
  state_->woke = std::move(woke);
  state_->networkAvailable = std::move(networkAvailable);

  state_->monitor = g_network_monitor_get_default();
  if (state_->monitor) {
    state_->networkWasAvailable = g_network_monitor_get_network_available(state_->monitor);
    state_->monitorHandler =
        g_signal_connect(state_->monitor, "network-changed",
                         G_CALLBACK(+[](GNetworkMonitor*, gboolean available, gpointer data) {
                           auto* state = static_cast<State*>(data);
                           const bool became = available && !state->networkWasAvailable;
                           state->networkWasAvailable = available;
                           if (became) state->networkAvailable();
                         }),
                         state_.get());
  }

  // The system bus is asked for without blocking; the answer holds only a weak reference.
  g_bus_get(
      G_BUS_TYPE_SYSTEM, state_->cancellable.get(),
      +[](GObject*, GAsyncResult* result, gpointer data) {
        auto* weak = static_cast<std::weak_ptr<State>*>(data);
        std::shared_ptr<State> state = weak->lock();
        delete weak;
        GError* error = nullptr;
        auto connection = GObjectPtr<GDBusConnection>::adopt(g_bus_get_finish(result, &error));
        g_clear_error(&error);
        if (!state || !connection) return;
        state->systemBus = connection;
        // Only logind may say so: the sender is its well-known name.
        state->sleepSubscription = g_dbus_connection_signal_subscribe(
            connection.get(), "org.freedesktop.login1", "org.freedesktop.login1.Manager",
            "PrepareForSleep", "/org/freedesktop/login1", nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
            onPrepareForSleep, &state->woke, nullptr);
      },
      new std::weak_ptr<State>(state_));
}

SystemEvents::~SystemEvents() {
  g_cancellable_cancel(state_->cancellable.get());
  if (state_->systemBus && state_->sleepSubscription)
    g_dbus_connection_signal_unsubscribe(state_->systemBus.get(), state_->sleepSubscription);
  if (state_->monitor && state_->monitorHandler)
    g_signal_handler_disconnect(state_->monitor, state_->monitorHandler);
}

}  // namespace mw::gtk
