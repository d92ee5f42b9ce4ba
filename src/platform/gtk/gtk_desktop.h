#pragma once

#include "platform/notifications.h"
#include "platform/sound.h"

namespace mw::gtk {

// Desktop notifications through org.freedesktop.Notifications.
class DbusNotifications : public platform::Notifications {
 public:
  void add(const platform::Notification& notification) override;
};

// The launcher badge: com.canonical.Unity.LauncherEntry for the program's .desktop file.
class LauncherBadge : public platform::DockTile {
 public:
  void setBadgeLabel(const std::optional<std::string>& label) override;
};

// Sounds played with GStreamer's playbin.
class GstSoundFactory : public platform::SoundFactory {
 public:
  std::shared_ptr<platform::Sound> load(const std::filesystem::path& file) override;
};

}  // namespace mw::gtk
