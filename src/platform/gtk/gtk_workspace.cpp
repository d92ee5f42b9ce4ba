#include <gio/gdesktopappinfo.h>

#include "platform/gtk/gtk_backend.h"

namespace mw::gtk {

bool GioWorkspace::openURL(const std::string& url) {
  return g_app_info_launch_default_for_uri(url.c_str(), nullptr, nullptr) != FALSE;
}

bool GioWorkspace::launchApplication(const std::string& desktopEntry) {
  // Looked up in the desktop's application folders ($XDG_DATA_HOME and $XDG_DATA_DIRS).
  g_autoptr(GDesktopAppInfo) info = g_desktop_app_info_new(desktopEntry.c_str());
  if (!info) return false;
  // The display's launch context tells the desktop which display and workspace to start on.
  GdkDisplay* display = gdk_display_get_default();
  g_autoptr(GdkAppLaunchContext) context =
      display ? gdk_display_get_app_launch_context(display) : nullptr;
  g_autoptr(GError) error = nullptr;
  // An application that is installed but fails to start was still found: the launch is
  // reported as made, as opening a path would be.
  g_app_info_launch(G_APP_INFO(info), nullptr, context ? G_APP_LAUNCH_CONTEXT(context) : nullptr,
                    &error);
  return true;
}

}  // namespace mw::gtk
