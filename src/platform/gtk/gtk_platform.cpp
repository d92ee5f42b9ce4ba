#include "platform/gtk/gtk_platform.h"

#include "platform/curl/curl_http_loader.h"
#include "platform/gtk/gtk_backend.h"
#include "platform/gtk/gtk_desktop.h"
#include "platform/plist/plist_bundle.h"
#include "platform/posix/posix_environment.h"
#include "platform/posix/process_runner.h"

namespace mw::gtk {

// Declared in the order they are built; destroyed in reverse, so the URL loader (whose
// completions post to the main queue) goes before the queue.
struct GtkPlatform::Parts {
  Parts(int argc, char** argv)
      : environment(argc, argv),
        bundle(plist::PlistBundle::rootOfRunningProgram()),
        application(bundle.identifier().value_or("app.marlwick.studio")),
        proxies(posix::ProxySettings::fromEnvironment()),
        engine(proxies),
        views(application, engine, defaults, queue),
        http(proxies),
        alerts(application),
        platform{application, queue,   views,      defaults,      bundle, environment, http,
                 processes,   alerts,  workspace,  notifications, badge,  sounds} {}

  posix::PosixEnvironment environment;
  plist::PlistBundle bundle;
  GlibMainQueue queue;
  KeyFileDefaults defaults;
  GtkApplicationImpl application;
  // One reading of the environment's proxies, followed by the engine and the URL loader alike.
  posix::ProxySettings proxies;
  WebEngine engine;
  GtkViewFactory views;
  platform::CurlHttpLoader http;
  posix::SpawnProcessRunner processes;
  GtkAlerts alerts;
  GioWorkspace workspace;
  DbusNotifications notifications;
  LauncherBadge badge;
  GstSoundFactory sounds;
  platform::Platform platform;
};

GtkPlatform::GtkPlatform(int argc, char** argv) {
  // The window's class names the program for the desktop, so it matches the .desktop file.
  g_set_prgname("app.marlwick.studio");
  gtk_init(&argc, &argv);
  parts_ = std::make_unique<Parts>(argc, argv);
}

GtkPlatform::~GtkPlatform() = default;

platform::Platform& GtkPlatform::platform() { return parts_->platform; }

GtkApplication* GtkPlatform::gtkApplication() { return parts_->application.gtkApplication(); }

}  // namespace mw::gtk
