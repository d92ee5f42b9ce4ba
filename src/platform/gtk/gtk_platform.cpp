#include "platform/gtk/gtk_platform.h"

#include <filesystem>

#include "platform/curl/curl_http_loader.h"
#include "platform/gtk/colour_scheme.h"
#include "platform/gtk/gtk_backend.h"
#include "platform/gtk/gtk_badge.h"
#include "platform/gtk/gtk_notifications.h"
#include "platform/gtk/gtk_sound.h"
#include "platform/gtk/gtk_system_events.h"
#include "platform/gtk/renderer_hazards.h"
#include "platform/gtk/web_sandbox.h"
#include "platform/plist/plist_bundle.h"
#include "platform/posix/posix_environment.h"
#include "platform/posix/process_runner.h"

namespace mw::gtk {

// Declared in the order they are built; destroyed in reverse, so the URL loader (whose
// completions post to the main queue) goes before the queue.
struct GtkPlatform::Parts {
  Parts(int argc, char** argv, EngineProxies engineProxies, SandboxTrial& sandbox)
      : environment(argc, argv),
        colourScheme(gtk_settings_get_default()),
        bundle(plist::PlistBundle::rootOfRunningProgram()),
        application(bundle.identifier().value_or(kDesktopId)),
        proxies(std::move(engineProxies)),
        engine(proxies, sandbox),
        views(application, engine, defaults, queue),
        alerts(application),
        workspace(proxies),
        platform{application, queue,  views,     defaults,      bundle, environment, http,
                 processes,   alerts, workspace, notifications, badge,  sounds},
        events([this] { tell(&platform::ApplicationDelegate::systemDidWake); },
               [this] { tell(&platform::ApplicationDelegate::networkDidBecomeAvailable); }) {
    // Clicking a notification brings the program back as a second launch does. The
    // notifications go before the application, so the handler never outlives it.
    notifications.setActivationHandler([app = &application] { app->reopen(); });
    // The end of the run, whether by the Quit command or a signal, is the delegate's last
    // chance to write what is pending; the window writes its last frame on the same signal.
    g_signal_connect(application.gtkApplication(), "shutdown",
                     G_CALLBACK(+[](GApplication*, gpointer parts) {
                       static_cast<Parts*>(parts)->tell(
                           &platform::ApplicationDelegate::applicationWillTerminate);
                     }),
                     this);
    // Settings that cannot be written stay in effect; the user hears of it once per run. The
    // settings object never calls this as it goes, after the notifications have gone.
    defaults.setSaveFailureHandler([n = &notifications](const std::string& notice) {
      n->add({.identifier = "settings-not-saved",
              .title = "Marlwick Studio",
              .body = notice,
              .defaultSound = false});
    });
    if (auto version = bundle.infoValue("CFBundleShortVersionString");
        version && version->kind == platform::InfoValue::Kind::String)
      application.setVersion(version->text);
  }

  ~Parts() { g_signal_handlers_disconnect_by_data(application.gtkApplication(), this); }

  void tell(void (platform::ApplicationDelegate::*event)()) {
    if (auto* delegate = application.delegate()) (delegate->*event)();
  }

  posix::PosixEnvironment environment;
  // First, so that the desktop's light or dark preference is asked for before any window or
  // page is made.
  DesktopColourScheme colourScheme;
  plist::PlistBundle bundle;
  GlibMainQueue queue;
  KeyFileDefaults defaults;
  GtkApplicationImpl application;
  // The engine follows the desktop's proxy resolver, as the URL loader does (by default).
  EngineProxies proxies;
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
  SystemEvents events;
};

namespace {

// The program's icon lies in its own prefix (share/icons/hicolor/...), which is one of the
// desktop's data folders only when the program is installed under /usr or /usr/local. Adding
// that folder to the icon theme's search path lets the window, the About panel and the
// dialogs find the icon wherever the tree was installed or unpacked.
void findIconInOwnPrefix(const std::filesystem::path& root) {
  const std::filesystem::path icons = root / "share" / "icons";
  std::error_code error;
  if (!std::filesystem::is_directory(icons, error)) return;
  GtkIconTheme* theme = gtk_icon_theme_get_default();
  if (!theme) return;
  gchar** paths = nullptr;
  gint count = 0;
  gtk_icon_theme_get_search_path(theme, &paths, &count);
  bool known = false;
  for (gint i = 0; i < count && !known; ++i)
    known = std::filesystem::equivalent(paths[i], icons, error);
  g_strfreev(paths);
  if (!known) gtk_icon_theme_append_search_path(theme, icons.c_str());
}

}  // namespace

bool takeToolkitOptions(int& argc, char**& argv, std::string& error) {
  // Named first: parsing options would otherwise name the program after its file.
  g_set_prgname(kDesktopId);
  GOptionContext* context = g_option_context_new(nullptr);
  // Only GTK's own options are taken here; the program's own, and any it does not know,
  // stay in place for the program to judge.
  g_option_context_set_help_enabled(context, FALSE);
  g_option_context_set_ignore_unknown_options(context, TRUE);
  g_option_context_set_main_group(context, gtk_get_option_group(FALSE));
  GError* failure = nullptr;
  const bool parsed = g_option_context_parse(context, &argc, &argv, &failure);
  if (!parsed) error = failure ? failure->message : "invalid option";
  g_clear_error(&failure);
  g_option_context_free(context);
  return parsed;
}

GtkPlatform::GtkPlatform(int argc, char** argv) {
  // The window's class names the program for the desktop, so it matches the .desktop file.
  g_set_prgname(kDesktopId);
  // The engine reads its renderer settings once, when its first process starts.
  std::vector<RendererOverride> renderer = avoidRendererHazards();
  // Started first, so that it runs while the toolkit opens the display; answered when the
  // web engine is made.
  SandboxTrial sandbox;
  // Before GIO loads its modules, which gtk_init makes it do.
  EngineProxies proxies(plist::PlistBundle::rootOfRunningProgram() / MW_GIO_MODULE_DIR);
  gtk_init(&argc, &argv);
  parts_ = std::make_unique<Parts>(argc, argv, std::move(proxies), sandbox);
  reportRendererOverridesAtStartup(G_APPLICATION(gtkApplication()), std::move(renderer));
  findIconInOwnPrefix(plist::PlistBundle::rootOfRunningProgram());
  // Every window without an icon of its own (dialogs, pop-ups) shows the program's.
  gtk_window_set_default_icon_name(kDesktopId);
}

GtkPlatform::~GtkPlatform() = default;

platform::Platform& GtkPlatform::platform() { return parts_->platform; }

GtkApplication* GtkPlatform::gtkApplication() { return parts_->application.gtkApplication(); }

}  // namespace mw::gtk
