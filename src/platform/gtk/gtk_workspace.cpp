#include <gio/gdesktopappinfo.h>

#include "platform/gtk/gtk_backend.h"

namespace mw::gtk {

namespace {

// The display's launch context tells the desktop which display and workspace to start on.
GAppLaunchContext* newLaunchContext() {
  GdkDisplay* display = gdk_display_get_default();
  if (display) return G_APP_LAUNCH_CONTEXT(gdk_display_get_app_launch_context(display));
  return g_app_launch_context_new();
}

}  // namespace

bool GioWorkspace::openURL(const std::string& url) {
  g_autoptr(GAppLaunchContext) context = newLaunchContext();
  proxies_.restoreForOtherPrograms(context);
  return g_app_info_launch_default_for_uri(url.c_str(), context, nullptr) != FALSE;
}

bool GioWorkspace::launchApplication(const std::string& desktopEntry) {
  // Looked up in the desktop's application folders ($XDG_DATA_HOME and $XDG_DATA_DIRS).
  g_autoptr(GDesktopAppInfo) info = g_desktop_app_info_new(desktopEntry.c_str());
  if (!info) return false;
  g_autoptr(GAppLaunchContext) context = newLaunchContext();
  proxies_.restoreForOtherPrograms(context);
  g_autoptr(GError) error = nullptr;
  // An application that is installed but fails to start was still found: the launch is
  // reported as made, as opening a path would be.
  g_app_info_launch(G_APP_INFO(info), nullptr, context, &error);
  return true;
}

}  // namespace mw::gtk
