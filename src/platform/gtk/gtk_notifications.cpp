#include "platform/gtk/gtk_notifications.h"

#include <gtk/gtk.h>

#include <algorithm>
#include <cstdint>
#include <set>
#include <utility>

#include "platform/gtk/glib_ptr.h"
#include "platform/gtk/gtk_identity.h"

namespace mw::gtk {

namespace {

constexpr char kNotificationsName[] = "org.freedesktop.Notifications";
constexpr char kNotificationsPath[] = "/org/freedesktop/Notifications";
// The freedesktop sound theme's name for an incoming message: what desktops play by default.
constexpr char kDefaultSoundName[] = "message-new-instant";

// The icon a notification names: the file of the program's largest drawn icon. Given the
// icon's name, a notification server draws whichever size its own lookup finds (often the
// smallest, scaled up), and it finds none at all when the icon comes from the program's own
// prefix (a relocatable tree, whose icon folder the program adds to its theme at start-up);
// a large picture of the icon scales down sharply at any size and scale. Only where the
// theme has no file of the icon is the name given.
std::string notificationIcon() {
  if (!gdk_screen_get_default()) return kDesktopId;
  GtkIconTheme* theme = gtk_icon_theme_get_default();
  // The sizes the theme has drawn, -1 standing for a scalable drawing.
  int largest = 0;
  gint* sizes = gtk_icon_theme_get_icon_sizes(theme, kDesktopId);
  for (gint* size = sizes; size && *size; ++size) largest = std::max(largest, int(*size));
  g_free(sizes);
  // A picture, not a drawing: some servers read no SVG.
  GtkIconInfo* info = gtk_icon_theme_lookup_icon(theme, kDesktopId, largest > 0 ? largest : 256,
                                                 GTK_ICON_LOOKUP_NO_SVG);
  if (!info) return kDesktopId;
  const gchar* file = gtk_icon_info_get_filename(info);
  gchar* uri = file ? g_filename_to_uri(file, nullptr, nullptr) : nullptr;
  std::string result = uri ? uri : kDesktopId;
  g_free(uri);
  g_object_unref(info);
  return result;
}

// D-Bus strings must be UTF-8; anything else would make GLib refuse the whole message.
std::string validUtf8(const std::string& text) {
  gchar* valid = g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()));
  std::string result(valid);
  g_free(valid);
  return result;
}

}  // namespace

struct DbusNotifications::State {
  std::function<void()> activated;
  // The connection the signals are heard on, and the ids the server gave our notifications.
  GObjectPtr<GDBusConnection> listening;
  guint subscription = 0;
  std::set<std::uint32_t> shown;
};

DbusNotifications::DbusNotifications() : state_(std::make_shared<State>()) {}

DbusNotifications::~DbusNotifications() {
  if (state_->subscription)
    g_dbus_connection_signal_unsubscribe(state_->listening.get(), state_->subscription);
}

void DbusNotifications::setActivationHandler(std::function<void()> handler) {
  state_->activated = std::move(handler);
}

void DbusNotifications::listen(GDBusConnection* connection) {
  State& state = *state_;
  if (state.listening.get() == connection) return;
  if (state.subscription)
    g_dbus_connection_signal_unsubscribe(state.listening.get(), state.subscription);
  state.listening = GObjectPtr<GDBusConnection>::retain(connection);
  state.shown.clear();
  // Both signals of the server: a click ("default" is the click on the notification itself)
  // and the end of a notification, after which its id means nothing any more.
  state.subscription = g_dbus_connection_signal_subscribe(
      connection, kNotificationsName, kNotificationsName, nullptr, kNotificationsPath, nullptr,
      G_DBUS_SIGNAL_FLAGS_NONE,
      +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* signal,
          GVariant* parameters, gpointer data) {
        // A signal already queued when the subscription ends finds the state gone.
        std::shared_ptr<State> state = static_cast<std::weak_ptr<State>*>(data)->lock();
        if (!state) return;
        if (g_strcmp0(signal, "ActionInvoked") == 0 &&
            g_variant_is_of_type(parameters, G_VARIANT_TYPE("(us)"))) {
          guint32 id = 0;
          const gchar* action = nullptr;
          g_variant_get(parameters, "(u&s)", &id, &action);
          if (g_strcmp0(action, "default") == 0 && state->shown.count(id) && state->activated)
            state->activated();
        } else if (g_strcmp0(signal, "NotificationClosed") == 0 &&
                   g_variant_is_of_type(parameters, G_VARIANT_TYPE("(uu)"))) {
          guint32 id = 0, reason = 0;
          g_variant_get(parameters, "(uu)", &id, &reason);
          state->shown.erase(id);
        }
      },
      new std::weak_ptr<State>(state_),
      +[](gpointer data) { delete static_cast<std::weak_ptr<State>*>(data); });
}

namespace {

struct PendingNotification {
  std::weak_ptr<void> owner;
  std::string title;
  std::string body;
  std::string icon;
  bool defaultSound;
  std::function<void(std::uint32_t)> shown;
};

void sendNotify(GDBusConnection* connection, std::unique_ptr<PendingNotification> pending,
                bool bodyMarkup) {
  GVariantBuilder hints;
  g_variant_builder_init(&hints, G_VARIANT_TYPE_VARDICT);
  if (pending->defaultSound) {
    g_variant_builder_add(&hints, "{sv}", "sound-name", g_variant_new_string(kDefaultSoundName));
  } else {
    // A notification without a sound must stay silent even where the server would add one.
    g_variant_builder_add(&hints, "{sv}", "suppress-sound", g_variant_new_boolean(TRUE));
  }
  g_variant_builder_add(&hints, "{sv}", "desktop-entry", g_variant_new_string(kDesktopId));
  // A server that reads markup in the body would take "R&D <Q1>" for a broken tag; escaped,
  // it shows those very characters.
  g_autofree gchar* escaped =
      bodyMarkup ? g_markup_escape_text(pending->body.c_str(), -1) : nullptr;
  const char* body = escaped ? escaped : pending->body.c_str();
  // The default action is the click on the notification itself: it shows the program.
  const char* actions[] = {"default", "Show Marlwick Studio", nullptr};
  GVariant* parameters =
      g_variant_new("(susss^as@a{sv}i)", kApplicationName, 0u, pending->icon.c_str(),
                    pending->title.c_str(), body, actions, g_variant_builder_end(&hints), -1);
  // The reply carries the server's id for the notification; an error (no notification
  // server on this desktop) is not reported back.
  g_dbus_connection_call(
      connection, kNotificationsName, kNotificationsPath, kNotificationsName, "Notify", parameters,
      G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
      +[](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<PendingNotification> pending(static_cast<PendingNotification*>(data));
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
        g_clear_error(&error);
        if (!reply) return;
        guint32 id = 0;
        g_variant_get(reply, "(u)", &id);
        g_variant_unref(reply);
        if (!pending->owner.expired()) pending->shown(id);
      },
      pending.release());
}

}  // namespace

void DbusNotifications::add(const platform::Notification& notification) {
  // Each request is a new notification (replaces_id 0), just as each request identifier is a
  // fresh one that never replaces an earlier notification.
  auto pending = std::make_unique<PendingNotification>();
  pending->owner = state_;
  pending->title = validUtf8(notification.title);
  pending->body = validUtf8(notification.body);
  pending->defaultSound = notification.defaultSound;
  pending->icon = validUtf8(notificationIcon());
  State* state = state_.get();
  pending->shown = [state](std::uint32_t id) { state->shown.insert(id); };
  std::weak_ptr<State> weak = state_;
  bus_.run([this, weak, pending = std::shared_ptr<PendingNotification>(std::move(pending))](
               GDBusConnection* connection) mutable {
    if (weak.expired()) return;
    listen(connection);
    // The server says whether it reads markup in bodies; one that does not answer is taken
    // to show plain text. Asked each time: the server may have changed since.
    g_dbus_connection_call(
        connection, kNotificationsName, kNotificationsPath, kNotificationsName, "GetCapabilities",
        nullptr, G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
        +[](GObject* source, GAsyncResult* result, gpointer data) {
          std::unique_ptr<PendingNotification> pending(static_cast<PendingNotification*>(data));
          GError* error = nullptr;
          GVariant* reply =
              g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
          bool markup = false;
          if (reply) {
            g_autofree const gchar** capabilities = nullptr;
            g_variant_get(reply, "(^a&s)", &capabilities);
            for (const gchar** c = capabilities; c && *c; ++c)
              markup = markup || g_strcmp0(*c, "body-markup") == 0;
            g_variant_unref(reply);
          }
          // With no server at all the bus refuses both calls alike; the notification is
          // dropped here rather than asked for again.
          const bool noServer =
              error && g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN);
          g_clear_error(&error);
          if (noServer || pending->owner.expired()) return;
          sendNotify(G_DBUS_CONNECTION(source), std::move(pending), markup);
        },
        new PendingNotification(*pending));
  });
}

}  // namespace mw::gtk
