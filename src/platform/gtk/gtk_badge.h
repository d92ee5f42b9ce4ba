#pragma once

#include <optional>
#include <string>

#include "platform/gtk/bus_connection.h"
#include "platform/notifications.h"

namespace mw::gtk {

// The launcher badge: com.canonical.Unity.LauncherEntry for the program's .desktop file.
class LauncherBadge : public platform::DockTile {
 public:
  void setBadgeLabel(const std::optional<std::string>& label) override;

 private:
  BusConnection bus_{G_BUS_TYPE_SESSION};
};

}  // namespace mw::gtk
