#pragma once

#include <gio/gio.h>

#include <functional>
#include <memory>
#include <string>

#include "platform/notifications.h"
#include "platform/sound.h"

namespace mw::gtk {

// The session bus, asked for once without blocking the main loop. Work handed over before the
// connection exists waits for it, in order; when there is no session bus the work is dropped
// and the next request asks again. Everything runs on the main thread.
class SessionBus {
 public:
  SessionBus();
  ~SessionBus();
  SessionBus(const SessionBus&) = delete;
  SessionBus& operator=(const SessionBus&) = delete;

  void run(std::function<void(GDBusConnection*)> work);

 private:
  struct State;
  // Shared with the pending connection request, which may finish after this object is gone.
  std::shared_ptr<State> state_;
};

// Desktop notifications through org.freedesktop.Notifications. Each one is posted as a new
// notification; whether a notification server shows it is not reported back. The body is
// escaped for a server that reads markup in it, so every server shows the same text; clicking
// one of the program's notifications calls the activation handler.
class DbusNotifications : public platform::Notifications {
 public:
  DbusNotifications();
  ~DbusNotifications() override;
  DbusNotifications(const DbusNotifications&) = delete;
  DbusNotifications& operator=(const DbusNotifications&) = delete;

  void add(const platform::Notification& notification) override;
  // Called on the main thread when the user clicks one of the notifications posted here.
  void setActivationHandler(std::function<void()> handler);

 private:
  struct State;
  void listen(GDBusConnection* connection);

  std::shared_ptr<State> state_;  // weakly shared with the bus calls and the signal handler
  SessionBus bus_;
};

// The launcher badge: com.canonical.Unity.LauncherEntry for the program's .desktop file.
class LauncherBadge : public platform::DockTile {
 public:
  void setBadgeLabel(const std::optional<std::string>& label) override;

 private:
  SessionBus bus_;
};

// Sounds played with GStreamer's playbin.
class GstSoundFactory : public platform::SoundFactory {
 public:
  // `audioSink` is a gst-launch style description of the output element. The default picks
  // the desktop's audio output; when that finds no real device, playing reports failure.
  explicit GstSoundFactory(std::string audioSink = "autoaudiosink");

  std::shared_ptr<platform::Sound> load(const std::filesystem::path& file) override;

 private:
  std::string audioSink_;
};

}  // namespace mw::gtk
