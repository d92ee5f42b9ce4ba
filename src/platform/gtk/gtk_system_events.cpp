/*
 * Turns two system signals into the two callbacks given at construction: logind's PrepareForSleep
 * with a false argument calls `woke`, and GIO's default network monitor going from no network to a
 * network calls `networkAvailable`. Both handlers read one State held through a shared pointer, so
 * the callbacks and the bookkeeping they need stay at a fixed address. The sleep subscription is
 * made whenever the bus connection hands over its connection, and the destructor undoes both
 * subscriptions.
 */
#include "platform/gtk/gtk_system_events.h"

#include <utility>

#include "platform/gtk/glib_ptr.h"

namespace mw::gtk {

struct SystemEvents::State {
  std::function<void()> woke;
  std::function<void()> networkAvailable;
  GObjectPtr<GDBusConnection> systemBus;
  guint sleepSubscription = 0;
  GNetworkMonitor* monitor = nullptr;  // GIO's own default, never freed
  gulong monitorHandler = 0;
  // Edge detection: only a change from false to true counts. Reports of true, true, false, true
  // after a true start call networkAvailable once, at the last.
  bool networkWasAvailable = true;
};

namespace {

void onPrepareForSleep(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                       GVariant* parameters, gpointer data) {
  // Starts as sleeping, so a signal whose parameters are not a single boolean calls nothing.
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

  // The bus connection runs this only while it exists, and it goes before the state does.
  systemBus_.run([state = state_.get()](GDBusConnection* connection) {
    // A second run of the callback keeps the first subscription instead of adding another.
    if (state->sleepSubscription) return;
    // Kept with a reference of its own, so the destructor unsubscribes on the same connection that
    // was subscribed.
    state->systemBus = GObjectPtr<GDBusConnection>::retain(connection);
    // Only logind may say so: the sender is its well-known name.
    state->sleepSubscription = g_dbus_connection_signal_subscribe(
        connection, "org.freedesktop.login1", "org.freedesktop.login1.Manager", "PrepareForSleep",
        "/org/freedesktop/login1", nullptr, G_DBUS_SIGNAL_FLAGS_NONE, onPrepareForSleep,
        &state->woke, nullptr);
  });
}

SystemEvents::~SystemEvents() {
  // A zero id means that part was never set up, so only what was subscribed is undone.
  if (state_->systemBus && state_->sleepSubscription)
    g_dbus_connection_signal_unsubscribe(state_->systemBus.get(), state_->sleepSubscription);
  if (state_->monitor && state_->monitorHandler)
    g_signal_handler_disconnect(state_->monitor, state_->monitorHandler);
}

}  // namespace mw::gtk
