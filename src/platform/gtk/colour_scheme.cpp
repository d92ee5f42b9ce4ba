#include "platform/gtk/colour_scheme.h"

#include <gio/gio.h>

#include <cstring>
#include <optional>

#include "platform/gtk/glib_ptr.h"

namespace mw::gtk {

namespace {

constexpr const char* kPortal = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kSettings = "org.freedesktop.portal.Settings";
constexpr const char* kAppearance = "org.freedesktop.appearance";
constexpr const char* kKey = "color-scheme";
constexpr const char* kGnomeInterface = "org.gnome.desktop.interface";
constexpr const char* kPreferDark = "gtk-application-prefer-dark-theme";

// The preference a setting's value states: a number, possibly wrapped in variants (the
// portal's older Read answers with one variant inside another). Nothing for anything else.
std::optional<ColourScheme> colourSchemeFrom(GVariant* value) {
  if (!value) return std::nullopt;
  g_autoptr(GVariant) inner = g_variant_ref(value);
  for (int depth = 0; g_variant_is_of_type(inner, G_VARIANT_TYPE_VARIANT) && depth < 4; ++depth) {
    GVariant* unwrapped = g_variant_get_variant(inner);
    g_variant_unref(inner);
    inner = unwrapped;
  }
  if (!g_variant_is_of_type(inner, G_VARIANT_TYPE_UINT32)) return std::nullopt;
  switch (g_variant_get_uint32(inner)) {
    case 0:
      return ColourScheme::NoPreference;
    case 1:
      return ColourScheme::PreferDark;
    case 2:
      return ColourScheme::PreferLight;
    default:
      // A value a later version of the setting may add: no preference we know of.
      return ColourScheme::NoPreference;
  }
}

}  // namespace

struct DesktopColourScheme::State {
  GObjectPtr<GtkSettings> settings;
  GObjectPtr<GCancellable> cancellable;
  GObjectPtr<GDBusConnection> bus;
  guint subscription = 0;
  GObjectPtr<GSettings> gnome;  // GNOME's own setting, where no portal answers
  gulong gnomeHandler = 0;
  // Whether the program has set GTK's dark-theme setting, which then no longer follows GTK's
  // own sources until it is reset.
  bool overridden = false;
  // Whether the portal has announced a change: the answer to the first reading, if it comes
  // later, is older.
  bool changed = false;

  void apply(ColourScheme scheme) {
    if (scheme == ColourScheme::NoPreference) {
      if (overridden) gtk_settings_reset_property(settings.get(), kPreferDark);
      overridden = false;
      return;
    }
    const gboolean dark = scheme == ColourScheme::PreferDark;
    gboolean current = FALSE;
    g_object_get(settings.get(), kPreferDark, &current, nullptr);
    overridden = true;
    if (current != dark) g_object_set(settings.get(), kPreferDark, dark, nullptr);
  }

  // No portal answers for the setting: GNOME's own, where it is installed.
  void followGnome() {
    if (gnome) return;
    GSettingsSchemaSource* source = g_settings_schema_source_get_default();
    GSettingsSchema* schema =
        source ? g_settings_schema_source_lookup(source, kGnomeInterface, TRUE) : nullptr;
    if (!schema) return;
    const bool known = g_settings_schema_has_key(schema, kKey);
    if (known) gnome = GObjectPtr<GSettings>::adopt(g_settings_new_full(schema, nullptr, nullptr));
    g_settings_schema_unref(schema);
    if (!gnome) return;
    gnomeHandler = g_signal_connect(gnome.get(), "changed::color-scheme",
                                    G_CALLBACK(+[](GSettings* s, const gchar*, gpointer self) {
                                      static_cast<State*>(self)->readGnome(s);
                                    }),
                                    this);
    readGnome(gnome.get());
  }

  void readGnome(GSettings* s) {
    // The enumeration's values are the freedesktop setting's numbers.
    g_autoptr(GVariant) value = g_variant_ref_sink(
        g_variant_new_uint32(static_cast<guint32>(g_settings_get_enum(s, kKey))));
    if (auto scheme = colourSchemeFrom(value)) apply(*scheme);
  }
};

namespace {

using Weak = std::weak_ptr<DesktopColourScheme::State>;

void onSettingChanged(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                      GVariant* parameters, gpointer data) {
  auto state = static_cast<Weak*>(data)->lock();
  if (!state || !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ssv)"))) return;
  const gchar* space = nullptr;
  const gchar* key = nullptr;
  g_autoptr(GVariant) value = nullptr;
  g_variant_get(parameters, "(&s&sv)", &space, &key, &value);
  if (std::strcmp(space, kAppearance) != 0 || std::strcmp(key, kKey) != 0) return;
  if (auto scheme = colourSchemeFrom(value)) {
    state->changed = true;
    state->apply(*scheme);
  }
}

void onRead(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<Weak> weak(static_cast<Weak*>(data));
  GError* error = nullptr;
  g_autoptr(GVariant) reply =
      g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
  const bool cancelled = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
  g_clear_error(&error);
  auto state = weak->lock();
  if (cancelled || !state) return;
  state->cancellable = {};
  if (state->changed) return;
  std::optional<ColourScheme> scheme;
  if (reply) {
    g_autoptr(GVariant) value = g_variant_get_child_value(reply, 0);
    scheme = colourSchemeFrom(value);
  }
  // No portal, or one that does not know the setting (its answer is an error): GNOME's own.
  if (!scheme) {
    state->followGnome();
    return;
  }
  state->apply(*scheme);
}

void onBus(GObject*, GAsyncResult* result, gpointer data) {
  std::unique_ptr<Weak> weak(static_cast<Weak*>(data));
  GError* error = nullptr;
  auto bus = GObjectPtr<GDBusConnection>::adopt(g_bus_get_finish(result, &error));
  const bool cancelled = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
  g_clear_error(&error);
  auto state = weak->lock();
  if (cancelled || !state) return;
  if (!bus) {
    state->cancellable = {};
    state->followGnome();
    return;
  }
  state->bus = bus;
  // Listening first, so that no change made while the setting is read is missed. Only the
  // portal may say so: the sender is its well-known name.
  state->subscription = g_dbus_connection_signal_subscribe(
      bus.get(), kPortal, kSettings, "SettingChanged", kPortalPath, kAppearance,
      G_DBUS_SIGNAL_FLAGS_NONE, onSettingChanged, new Weak(state),
      +[](gpointer data) { delete static_cast<Weak*>(data); });
  g_dbus_connection_call(bus.get(), kPortal, kPortalPath, kSettings, "Read",
                         g_variant_new("(ss)", kAppearance, kKey), G_VARIANT_TYPE("(v)"),
                         G_DBUS_CALL_FLAGS_NONE, -1, state->cancellable.get(), onRead,
                         new Weak(state));
}

}  // namespace

DesktopColourScheme::DesktopColourScheme(GtkSettings* settings)
    : state_(std::make_shared<State>()) {
  state_->settings = GObjectPtr<GtkSettings>::retain(settings);
  if (!settings) return;
  // Asked for without blocking the start: the answer normally comes before the first page
  // is painted, and whatever comes later is applied as it comes.
  state_->cancellable = GObjectPtr<GCancellable>::adopt(g_cancellable_new());
  g_bus_get(G_BUS_TYPE_SESSION, state_->cancellable.get(), onBus, new Weak(state_));
}

DesktopColourScheme::~DesktopColourScheme() {
  if (state_->cancellable) g_cancellable_cancel(state_->cancellable.get());
  if (state_->bus && state_->subscription)
    g_dbus_connection_signal_unsubscribe(state_->bus.get(), state_->subscription);
  if (state_->gnome && state_->gnomeHandler)
    g_signal_handler_disconnect(state_->gnome.get(), state_->gnomeHandler);
  // GTK's settings outlive the program's parts: they follow GTK's own sources again.
  if (state_->settings) state_->apply(ColourScheme::NoPreference);
}

}  // namespace mw::gtk
