#include "platform/gtk/gtk_desktop.h"

namespace mw::gtk {

void DbusNotifications::add(const platform::Notification&) {}

void LauncherBadge::setBadgeLabel(const std::optional<std::string>&) {}

std::shared_ptr<platform::Sound> GstSoundFactory::load(const std::filesystem::path&) {
  return nullptr;
}

}  // namespace mw::gtk
