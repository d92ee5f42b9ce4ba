/*
 * Plays desktop D-Bus services on the session bus for tests: a notification server, a listener for
 * launcher-entry updates, and the settings portal. BusService gives a fake its own bus connection,
 * registers one interface parsed from XML and claims a well-known name, spinning the main loop
 * until the bus grants it. FakeNotificationServer and FakeSettingsPortal each hold a BusService
 * and answer calls through static vtable callbacks that get `this` as user data, recording what
 * they were asked in their members. FakeLauncher only subscribes to Update signals and records
 * each one, whatever its shape. Signals from the fakes go out through BusService::emit, which
 * flushes before returning.
 */
#include "dbus_test_peer.h"

#include <gtest/gtest.h>

#include "desktop_support.h"

namespace mw::test {

namespace {

// A connection of its own to the session bus: a peer played here must not share the
// connection (and with it the unique name) of the code under test.
GDBusConnection* connectPeer() {
  GError* error = nullptr;
  // Connecting by address, rather than taking the bus with g_bus_get, yields a new connection
  // instead of the process-wide shared one.
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!address) {
    ADD_FAILURE() << "no session bus: " << error->message;
    g_error_free(error);
    return nullptr;
  }
  // These flags make the connection authenticate and say Hello to the bus, so it gets a unique
  // name of its own.
  GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  g_free(address);
  // A null connection is returned after the failure is reported; BusService and FakeLauncher then
  // do nothing and their destructors skip all cleanup.
  if (!connection) {
    ADD_FAILURE() << "cannot connect to the session bus: " << error->message;
    g_error_free(error);
  }
  return connection;
}

std::optional<std::string> stringHint(GVariant* hints, const char* key) {
  const gchar* value = nullptr;
  // "&s" borrows the string from `hints`, so it is copied out here, before the caller unrefs
  // `hints`; an absent key gives nullopt.
  if (!g_variant_lookup(hints, key, "&s", &value)) return std::nullopt;
  return std::string(value);
}

constexpr char kNotificationsXml[] =
    "<node><interface name='org.freedesktop.Notifications'>"
    "<method name='Notify'>"
    "<arg name='app_name' type='s' direction='in'/>"
    "<arg name='replaces_id' type='u' direction='in'/>"
    "<arg name='app_icon' type='s' direction='in'/>"
    "<arg name='summary' type='s' direction='in'/>"
    "<arg name='body' type='s' direction='in'/>"
    "<arg name='actions' type='as' direction='in'/>"
    "<arg name='hints' type='a{sv}' direction='in'/>"
    "<arg name='expire_timeout' type='i' direction='in'/>"
    "<arg name='id' type='u' direction='out'/>"
    "</method>"
    "<method name='GetCapabilities'><arg name='capabilities' type='as' direction='out'/></method>"
    "<signal name='ActionInvoked'><arg name='id' type='u'/><arg name='action_key' type='s'/>"
    "</signal>"
    "</interface></node>";

// The settings portal as version 2 has it: ReadOne, and Read (kept for older clients), which
// answers with the value wrapped in one more variant.
constexpr char kSettingsPortalXml[] =
    "<node><interface name='org.freedesktop.portal.Settings'>"
    "<method name='ReadAll'><arg name='namespaces' type='as' direction='in'/>"
    "<arg name='value' type='a{sa{sv}}' direction='out'/></method>"
    "<method name='Read'><arg name='namespace' type='s' direction='in'/>"
    "<arg name='key' type='s' direction='in'/><arg name='value' type='v' direction='out'/>"
    "</method>"
    "<method name='ReadOne'><arg name='namespace' type='s' direction='in'/>"
    "<arg name='key' type='s' direction='in'/><arg name='value' type='v' direction='out'/>"
    "</method>"
    "<signal name='SettingChanged'><arg name='namespace' type='s'/><arg name='key' type='s'/>"
    "<arg name='value' type='v'/></signal>"
    "<property name='version' type='u' access='read'/>"
    "</interface></node>";

// Registers `xml`'s interface at `path`; returns the registration, or 0.
guint registerPeer(GDBusConnection* connection, const char* xml, const char* path,
                   const GDBusInterfaceVTable& vtable, gpointer self) {
  GError* error = nullptr;
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(xml, &error);
  if (!node) {
    ADD_FAILURE() << error->message;
    g_error_free(error);
    return 0;
  }
  // Only the first interface in the XML is registered; each XML here declares exactly one.
  const guint registration = g_dbus_connection_register_object(
      connection, path, node->interfaces[0], &vtable, self, nullptr, &error);
  // The registration keeps its own reference to the interface info, so the parsed node can be
  // freed at once.
  g_dbus_node_info_unref(node);
  if (!registration) {
    ADD_FAILURE() << error->message;
    g_error_free(error);
  }
  return registration;
}

}  // namespace

BusService::BusService(const char* xml, const char* path, const char* name,
                       const GDBusInterfaceVTable& vtable, gpointer self)
    : connection_(connectPeer()), path_(path) {
  // Each step runs only if the one before it succeeded, leaving later members zero so the
  // destructor knows what to undo.
  if (!connection_) return;
  registration_ = registerPeer(connection_, xml, path, vtable, self);
  if (!registration_) return;
  owner_ = g_bus_own_name_on_connection(
      connection_, name, G_BUS_NAME_OWNER_FLAGS_NONE,
      +[](GDBusConnection*, const gchar*, gpointer service) {
        static_cast<BusService*>(service)->owned_ = true;
      },
      nullptr, this, nullptr);
  EXPECT_TRUE(spinUntil([this] { return owned_; })) << "the name " << name << " was not granted";
}

BusService::~BusService() {
  if (!connection_) return;
  // Cleanup runs in the reverse order of setup; the flush gets the release onto the wire before
  // the connection is dropped.
  if (owner_) g_bus_unown_name(owner_);
  if (registration_) g_dbus_connection_unregister_object(connection_, registration_);
  g_dbus_connection_flush_sync(connection_, nullptr, nullptr);
  g_object_unref(connection_);
}

void BusService::emit(const char* interface, const char* signal, GVariant* parameters) {
  if (!connection_) {
    // g_variant_new results are floating; sinking then unreffing consumes them, so a caller's
    // parameters never leak even without a connection.
    g_variant_unref(g_variant_ref_sink(parameters));
    return;
  }
  GError* error = nullptr;
  // A null destination broadcasts the signal to every subscriber.
  if (!g_dbus_connection_emit_signal(connection_, nullptr, path_, interface, signal, parameters,
                                     &error)) {
    ADD_FAILURE() << error->message;
    g_error_free(error);
  }
  // Flushing makes sure the signal has left before the test goes on to wait for its effect.
  g_dbus_connection_flush_sync(connection_, nullptr, nullptr);
}

// Only method calls are handled; the notification interface here has no properties.
const GDBusInterfaceVTable FakeNotificationServer::kVtable = {&FakeNotificationServer::onCall,
                                                              nullptr, nullptr, {}};

const GDBusInterfaceVTable FakeSettingsPortal::kVtable = {
    &FakeSettingsPortal::onCall,
    +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property,
        GError** error, gpointer) -> GVariant* {
      // The portal's only property is its version, 2; any other name is answered with
      // UnknownProperty.
      if (g_strcmp0(property, "version") == 0) return g_variant_new_uint32(2);
      g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no %s here", property);
      return nullptr;
    },
    nullptr,
    {}};

FakeNotificationServer::FakeNotificationServer(std::vector<std::string> capabilities)
    : capabilities_(std::move(capabilities)),
      service_(kNotificationsXml, "/org/freedesktop/Notifications",
               "org.freedesktop.Notifications", kVtable, this) {}

void FakeNotificationServer::onCall(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                    const gchar* method, GVariant* parameters,
                                    GDBusMethodInvocation* invocation, gpointer data) {
  auto* self = static_cast<FakeNotificationServer*>(data);
  // Answers with the capability list given to the constructor, in the same order.
  if (g_strcmp0(method, "GetCapabilities") == 0) {
    GVariantBuilder list;
    g_variant_builder_init(&list, G_VARIANT_TYPE("as"));
    for (const auto& c : self->capabilities_) g_variant_builder_add(&list, "s", c.c_str());
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(as)", &list));
    return;
  }
  if (g_strcmp0(method, "Notify") != 0) {
    g_dbus_method_invocation_return_dbus_error(
        invocation, "org.freedesktop.DBus.Error.UnknownMethod", "only Notify is known here");
    return;
  }
  const gchar *appName, *appIcon, *summary, *body;
  GVariantIter* actions;
  GVariant* hints;
  NotifyCall call;
  // The "&s" strings borrow from `parameters` and stay valid for this call only; `actions` is a
  // new iterator and `hints` a new reference, both released below.
  g_variant_get(parameters, "(&su&s&s&sas@a{sv}i)", &appName, &call.replacesId, &appIcon, &summary,
                &body, &actions, &hints, &call.expireTimeout);
  call.appName = appName;
  call.appIcon = appIcon;
  call.summary = summary;
  call.body = body;
  const gchar* action;
  while (g_variant_iter_next(actions, "&s", &action)) call.actions.emplace_back(action);
  g_variant_iter_free(actions);
  call.soundName = stringHint(hints, "sound-name");
  call.desktopEntry = stringHint(hints, "desktop-entry");
  gboolean suppress = FALSE;
  // Sound counts as suppressed only if the hint is present, boolean and true.
  call.suppressSound = g_variant_lookup(hints, "suppress-sound", "b", &suppress) && suppress;
  g_variant_unref(hints);
  self->calls_.push_back(std::move(call));
  // The returned id is the call's 1-based place in calls_: the first Notify gets 1, the third gets
  // 3, which is the id a test hands to invokeAction.
  g_dbus_method_invocation_return_value(
      invocation, g_variant_new("(u)", static_cast<guint32>(self->calls_.size())));
}

void FakeNotificationServer::invokeAction(std::uint32_t id, const std::string& action) {
  // Sent from the server's own connection and object path, as a click in a notification would be.
  service_.emit("org.freedesktop.Notifications", "ActionInvoked",
                g_variant_new("(us)", id, action.c_str()));
}

FakeLauncher::FakeLauncher() : connection_(connectPeer()) {
  if (!connection_) return;
  // Matches Update from any sender and any object path.
  subscription_ = g_dbus_connection_signal_subscribe(
      connection_, nullptr, "com.canonical.Unity.LauncherEntry", "Update", nullptr, nullptr,
      G_DBUS_SIGNAL_FLAGS_NONE, &FakeLauncher::onUpdate, this, nullptr);
  // The subscription's match rule is sent to the bus without waiting; a round trip behind it
  // makes sure the bus has it before any signal the test provokes.
  GVariant* id = g_dbus_connection_call_sync(
      connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetId",
      nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
  // Only the round trip matters; the bus id itself is discarded.
  if (id) g_variant_unref(id);
}

FakeLauncher::~FakeLauncher() {
  if (!connection_) return;
  // Unsubscribing before dropping the connection stops any further Update from reaching this
  // object.
  g_dbus_connection_signal_unsubscribe(connection_, subscription_);
  g_object_unref(connection_);
}

void FakeLauncher::onUpdate(GDBusConnection*, const gchar* sender, const gchar* path, const gchar*,
                            const gchar*, GVariant* parameters, gpointer data) {
  auto* self = static_cast<FakeLauncher*>(data);
  LauncherUpdate update;
  // A signal on a peer-to-peer connection has no sender; it is recorded as empty.
  update.sender = sender ? sender : "";
  update.path = path;
  // A signal of another shape is still recorded, with nothing read from it, so that a test
  // sees it arrived and fails on its contents.
  if (g_variant_is_of_type(parameters, G_VARIANT_TYPE("(sa{sv})"))) {
    const gchar* uri;
    GVariant* properties;
    g_variant_get(parameters, "(&s@a{sv})", &uri, &properties);
    update.appUri = uri;
    gint64 count;
    // The count is read as a 64-bit integer; if it is absent, or the properties lack
    // count-visible, those fields keep their defaults.
    if (g_variant_lookup(properties, "count", "x", &count)) update.count = count;
    gboolean visible;
    if (g_variant_lookup(properties, "count-visible", "b", &visible)) {
      update.countVisible = visible;
    }
    g_variant_unref(properties);
  }
  self->updates_.push_back(std::move(update));
}

FakeSettingsPortal::FakeSettingsPortal(std::uint32_t colourScheme)
    : colourScheme_(colourScheme),
      service_(kSettingsPortalXml, "/org/freedesktop/portal/desktop",
               "org.freedesktop.portal.Desktop", kVtable, this) {}

void FakeSettingsPortal::onCall(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                const gchar* method, GVariant* parameters,
                                GDBusMethodInvocation* invocation, gpointer data) {
  auto* self = static_cast<FakeSettingsPortal*>(data);
  // Read and ReadOne share one path and differ only in how the answer is wrapped.
  const bool read = g_strcmp0(method, "Read") == 0;
  const bool readOne = g_strcmp0(method, "ReadOne") == 0;
  if (read || readOne) {
    const gchar *space, *key;
    g_variant_get(parameters, "(&s&s)", &space, &key);
    // Only the appearance colour scheme is known; any other namespace or key gets the NotFound
    // error.
    if (g_strcmp0(space, "org.freedesktop.appearance") != 0 ||
        g_strcmp0(key, "color-scheme") != 0) {
      g_dbus_method_invocation_return_dbus_error(
          invocation, "org.freedesktop.portal.Error.NotFound", "Requested setting not found");
      return;
    }
    // Only successful reads are counted.
    ++self->reads_;
    GVariant* value = g_variant_new_uint32(self->colourScheme_);
    // For Read the reply is a variant holding a variant holding the uint32, e.g. v(v(u 1));
    // ReadOne's is v(u 1).
    if (read) value = g_variant_new_variant(value);
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(v)", value));
    return;
  }
  g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod",
                                             "only Read and ReadOne are known here");
}

void FakeSettingsPortal::setColourScheme(std::uint32_t colourScheme) {
  // The stored value changes before the signal goes out, so a read prompted by SettingChanged
  // already sees the new scheme.
  colourScheme_ = colourScheme;
  service_.emit("org.freedesktop.portal.Settings", "SettingChanged",
                g_variant_new("(ssv)", "org.freedesktop.appearance", "color-scheme",
                              g_variant_new_uint32(colourScheme)));
}

}  // namespace mw::test
