#pragma once

// Peers on the test's private session bus, played by the test: a notification server that
// records what it is asked to show, a launcher that records the badge updates it hears, and
// the desktop's settings portal with a colour scheme the test sets.
// Each is on a connection of its own, as separate from the program as the real ones are.

#include <gio/gio.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace mw::test {

// A service played on a connection of its own: one interface, described by `xml`, at `path`,
// answered through `vtable` with `self` as its data, under the well-known `name`. The
// constructor waits until the bus has granted the name; any failure is a test failure.
class BusService {
 public:
  BusService(const char* xml, const char* path, const char* name,
             const GDBusInterfaceVTable& vtable, gpointer self);
  ~BusService();
  BusService(const BusService&) = delete;
  BusService& operator=(const BusService&) = delete;

  // Emits one of the interface's signals from `path` and waits until it has left.
  void emit(const char* interface, const char* signal, GVariant* parameters);

 private:
  GDBusConnection* connection_ = nullptr;  // our own connection, one reference
  const char* path_;
  guint registration_ = 0;
  guint owner_ = 0;
  bool owned_ = false;
};

struct NotifyCall {
  std::string appName;
  std::uint32_t replacesId = 0;
  std::string appIcon;
  std::string summary;
  std::string body;
  std::vector<std::string> actions;
  std::optional<std::string> soundName;     // hint "sound-name"
  std::optional<std::string> desktopEntry;  // hint "desktop-entry"
  bool suppressSound = false;               // hint "suppress-sound"
  std::int32_t expireTimeout = 0;
};

// Owns org.freedesktop.Notifications (the constructor waits until the bus has granted the
// name), answers Notify with increasing ids and GetCapabilities with `capabilities`, and can
// play the user clicking a notification.
class FakeNotificationServer {
 public:
  explicit FakeNotificationServer(std::vector<std::string> capabilities = {"body", "actions"});
  FakeNotificationServer(const FakeNotificationServer&) = delete;
  FakeNotificationServer& operator=(const FakeNotificationServer&) = delete;

  const std::vector<NotifyCall>& calls() const { return calls_; }
  // Emits ActionInvoked for the notification with this id (the n-th call has id n), as a
  // server does when the user clicks it.
  void invokeAction(std::uint32_t id, const std::string& action);

 private:
  static void onCall(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                     const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation,
                     gpointer self);
  static const GDBusInterfaceVTable kVtable;

  std::vector<std::string> capabilities_;
  std::vector<NotifyCall> calls_;
  BusService service_;  // last: it may answer calls as soon as it is made
};

struct LauncherUpdate {
  std::string sender;
  std::string path;
  std::string appUri;
  std::optional<std::int64_t> count;
  std::optional<bool> countVisible;
};

// Listens for com.canonical.Unity.LauncherEntry "Update" from anyone, as a dock does. The
// constructor returns once the bus is sure to route those signals here.
class FakeLauncher {
 public:
  FakeLauncher();
  ~FakeLauncher();
  FakeLauncher(const FakeLauncher&) = delete;
  FakeLauncher& operator=(const FakeLauncher&) = delete;

  const std::vector<LauncherUpdate>& updates() const { return updates_; }

 private:
  static void onUpdate(GDBusConnection*, const gchar* sender, const gchar* path, const gchar*,
                       const gchar*, GVariant* parameters, gpointer self);

  GDBusConnection* connection_ = nullptr;  // our own connection, one reference
  guint subscription_ = 0;
  std::vector<LauncherUpdate> updates_;
};

// Owns org.freedesktop.portal.Desktop and answers org.freedesktop.portal.Settings for the
// one setting org.freedesktop.appearance color-scheme (0 no preference, 1 dark, 2 light), as
// a desktop's portal does; every other setting is unknown to it, as to a portal whose
// desktop has no such setting. The constructor waits until the bus has granted the name.
class FakeSettingsPortal {
 public:
  explicit FakeSettingsPortal(std::uint32_t colourScheme);
  FakeSettingsPortal(const FakeSettingsPortal&) = delete;
  FakeSettingsPortal& operator=(const FakeSettingsPortal&) = delete;

  // Changes the setting and emits SettingChanged, as the portal does when the user switches.
  void setColourScheme(std::uint32_t colourScheme);
  // How often the setting was read.
  int reads() const { return reads_; }

 private:
  static void onCall(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                     const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation,
                     gpointer self);
  static const GDBusInterfaceVTable kVtable;

  std::uint32_t colourScheme_;
  int reads_ = 0;
  BusService service_;  // last: it may answer calls as soon as it is made
};

}  // namespace mw::test
