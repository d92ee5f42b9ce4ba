#include <gio/gdesktopappinfo.h>
#include <glib/gstdio.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "platform/gtk/gtk_backend.h"
#include "platform/gtk/web_sandbox.h"
#include "platform/plist/plist_bundle.h"

namespace mw::gtk {

// ---- main queue ----

namespace {

struct TaskBox {
  platform::MainQueue::Task task;
};

gboolean runTaskOnce(gpointer data) {
  static_cast<TaskBox*>(data)->task();
  return G_SOURCE_REMOVE;
}

void deleteTaskBox(gpointer data) { delete static_cast<TaskBox*>(data); }

guint milliseconds(double seconds) {
  return static_cast<guint>(std::max(0.0, seconds) * 1000.0 + 0.5);
}

// A repeating GLib timeout. The source holds one reference to the shared state, the Timer
// handle another; whichever goes last frees it.
class GlibTimer : public platform::Timer {
 public:
  struct State {
    platform::MainQueue::Task tick;
    guint source = 0;
    bool valid = true;
    bool dispatching = false;
  };

  GlibTimer(double seconds, platform::MainQueue::Task tick) : state_(std::make_shared<State>()) {
    state_->tick = std::move(tick);
    state_->source = g_timeout_add_full(G_PRIORITY_DEFAULT, milliseconds(seconds), &GlibTimer::fire,
                                        new std::shared_ptr<State>(state_), &GlibTimer::release);
  }
  ~GlibTimer() override { invalidate(); }

  void invalidate() override {
    if (!state_->valid) return;
    state_->valid = false;
    // During its own tick the source is removed by the tick's return value instead.
    if (!state_->dispatching && state_->source) g_source_remove(state_->source);
    state_->source = 0;
  }
  bool isValid() const override { return state_->valid; }

 private:
  static gboolean fire(gpointer data) {
    auto state = *static_cast<std::shared_ptr<State>*>(data);
    if (!state->valid) return G_SOURCE_REMOVE;
    state->dispatching = true;
    state->tick();
    state->dispatching = false;
    return state->valid ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
  }
  static void release(gpointer data) { delete static_cast<std::shared_ptr<State>*>(data); }

  std::shared_ptr<State> state_;
};

}  // namespace

void GlibMainQueue::post(Task task) {
  // g_idle_add_full is safe from any thread and wakes the main context; the task always
  // runs later, never inside the caller.
  g_idle_add_full(G_PRIORITY_DEFAULT, runTaskOnce, new TaskBox{std::move(task)}, deleteTaskBox);
}

void GlibMainQueue::postAfter(double seconds, Task task) {
  g_timeout_add_full(G_PRIORITY_DEFAULT, milliseconds(seconds), runTaskOnce,
                     new TaskBox{std::move(task)}, deleteTaskBox);
}

std::shared_ptr<platform::Timer> GlibMainQueue::scheduleRepeating(double seconds, Task tick) {
  return std::make_shared<GlibTimer>(seconds, std::move(tick));
}

platform::MainQueue::Poster GlibMainQueue::poster() {
  return [](Task task) {
    g_idle_add_full(G_PRIORITY_DEFAULT, runTaskOnce, new TaskBox{std::move(task)}, deleteTaskBox);
  };
}

// ---- web engine ----

namespace {

// The engine's proxies, from the same reading of the environment the URL loader follows, so
// that the probe of a server and the page load that follows take the same route. The
// settings are always given explicitly: left at the engine's default, it would ask the
// desktop's proxy resolver, which may send loopback (and the login with it) to a proxy.
void applyProxies(WebKitWebsiteDataManager* manager, const posix::ProxySettings& proxies) {
  if (proxies.allDirect()) {
    webkit_website_data_manager_set_network_proxy_settings(
        manager, WEBKIT_NETWORK_PROXY_MODE_NO_PROXY, nullptr);
    return;
  }
  std::vector<std::string> direct = posix::ProxySettings::loopback();
  direct.insert(direct.end(), proxies.direct.begin(), proxies.direct.end());
  std::vector<const char*> ignore;
  for (const auto& host : direct) ignore.push_back(host.c_str());
  ignore.push_back(nullptr);
  // No default proxy: a scheme without one of its own is reached directly, as libcurl does.
  WebKitNetworkProxySettings* settings = webkit_network_proxy_settings_new(nullptr, ignore.data());
  if (proxies.http)
    webkit_network_proxy_settings_add_proxy_for_scheme(settings, "http", proxies.http->c_str());
  if (proxies.https)
    webkit_network_proxy_settings_add_proxy_for_scheme(settings, "https", proxies.https->c_str());
  webkit_website_data_manager_set_network_proxy_settings(manager, WEBKIT_NETWORK_PROXY_MODE_CUSTOM,
                                                         settings);
  webkit_network_proxy_settings_free(settings);
}

}  // namespace

WebEngine::WebEngine(const posix::ProxySettings& proxies) {
  const std::string data = std::string(g_get_user_data_dir()) + "/marlwick-studio";
  const std::string cache = std::string(g_get_user_cache_dir()) + "/marlwick-studio";
  g_mkdir_with_parents(data.c_str(), 0700);
  dataManager_ = GObjectPtr<WebKitWebsiteDataManager>::adopt(webkit_website_data_manager_new(
      "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr));
  applyProxies(dataManager_.get(), proxies);
  context_ = GObjectPtr<WebKitWebContext>::adopt(
      webkit_web_context_new_with_website_data_manager(dataManager_.get()));
  // Of the program's own files, the web processes see only its resources (the intro page and
  // what it loads), read-only.
  enableSandbox(context_.get(),
                {plist::PlistBundle(plist::PlistBundle::rootOfRunningProgram()).resourceDirectory()});
  // Cookies survive restarts, like the default data store of a browser.
  webkit_cookie_manager_set_persistent_storage(cookieManager(), (data + "/cookies.sqlite").c_str(),
                                               WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
}

std::shared_ptr<platform::CookieStore> makeCookieStore(WebKitCookieManager* manager);

std::shared_ptr<platform::CookieStore> WebEngine::cookieStore() {
  if (!cookieStore_) cookieStore_ = makeCookieStore(cookieManager());
  return cookieStore_;
}

WebKitCookieManager* WebEngine::cookieManager() const {
  return webkit_web_context_get_cookie_manager(context_.get());
}

// ---- application ----

namespace {

// The window signals that tell that the keyboard focus came to or left a top-level window,
// for every window of the process: dialogs that GTK or the web engine make are no
// application windows, but they are the program's all the same.
constexpr const char* kFocusSignals[] = {"focus-in-event", "focus-out-event"};

// How long the program may have no focused window of its own before it counts as inactive.
// Focus moving between two of its windows (closing a dialog hands the focus back to the
// window below it) passes through such a moment, which must not count as leaving and coming
// back.
constexpr guint kDeactivationDelayMs = 400;

}  // namespace

GtkApplicationImpl::GtkApplicationImpl(const std::string& applicationId) {
  const char* id = g_application_id_is_valid(applicationId.c_str()) ? applicationId.c_str()
                                                                      : "app.marlwick.studio";
  app_ = GObjectPtr<GtkApplication>::adopt(gtk_application_new(id, G_APPLICATION_DEFAULT_FLAGS));
  g_signal_connect(app_.get(), "activate", G_CALLBACK(&GtkApplicationImpl::onActivate), this);
  // The signals belong to the widget class, which must exist before they can be looked up.
  windowClass_ = g_type_class_ref(GTK_TYPE_WINDOW);
  for (const char* name : kFocusSignals) {
    const guint signal = g_signal_lookup(name, GTK_TYPE_WIDGET);
    focusHooks_.emplace_back(
        signal,
        g_signal_add_emission_hook(signal, 0, &GtkApplicationImpl::onFocusChange, this, nullptr));
  }
}

GtkApplicationImpl::~GtkApplicationImpl() {
  for (const auto& [signal, hook] : focusHooks_) g_signal_remove_emission_hook(signal, hook);
  if (deactivation_) g_source_remove(deactivation_);
  g_signal_handlers_disconnect_by_data(app_.get(), this);
  g_type_class_unref(windowClass_);
}

int GtkApplicationImpl::run() {
  // The program's own arguments (such as "--mw-ensemble") are read from the environment;
  // GApplication sees only the program name, so it does not reject them.
  char name[] = "marlwick-studio";
  char* argv[] = {name, nullptr};
  return g_application_run(G_APPLICATION(app_.get()), 1, argv);
}

void GtkApplicationImpl::onActivate(GApplication*, gpointer data) {
  auto* self = static_cast<GtkApplicationImpl*>(data);
  if (!self->delegate_) return;
  if (!self->launched_) {
    self->launched_ = true;
    self->delegate_->applicationDidFinishLaunching();
    return;
  }
  // A second launch of the program lands here: it is the reopen.
  const bool visible = self->mainWindow_ && gtk_widget_get_visible(GTK_WIDGET(self->mainWindow_));
  self->delegate_->applicationShouldHandleReopen(visible);
}

void GtkApplicationImpl::reopen() {
  // The same path a second launch takes, so the delegate handles it as a reopen.
  if (launched_) g_application_activate(G_APPLICATION(app_.get()));
}

void GtkApplicationImpl::terminate() { g_application_quit(G_APPLICATION(app_.get())); }

void GtkApplicationImpl::activateIgnoringOtherApps() {
  if (mainWindow_ && gtk_widget_get_visible(GTK_WIDGET(mainWindow_)))
    gtk_window_present_with_time(mainWindow_, GDK_CURRENT_TIME);
}

bool GtkApplicationImpl::ownsWindow(GtkWindow* window) const {
  // The application's windows, and every dialog that stands on one of them (the About
  // dialog, alerts, the engine's choosers), however deep.
  for (int depth = 0; window && depth < 32; ++depth) {
    if (gtk_window_get_application(window) == app_.get()) return true;
    window = gtk_window_get_transient_for(window);
  }
  return false;
}

GtkWindow* GtkApplicationImpl::activeOwnWindow() const {
  GtkWindow* active = nullptr;
  GList* toplevels = gtk_window_list_toplevels();
  for (GList* w = toplevels; w && !active; w = w->next) {
    GtkWindow* window = GTK_WINDOW(w->data);
    if (gtk_window_is_active(window) && gtk_widget_get_mapped(GTK_WIDGET(window)) &&
        ownsWindow(window))
      active = window;
  }
  g_list_free(toplevels);
  return active;
}

gboolean GtkApplicationImpl::onFocusChange(GSignalInvocationHint*, guint count,
                                           const GValue* values, gpointer data) {
  if (count == 0 || !GTK_IS_WINDOW(g_value_get_object(&values[0]))) return TRUE;
  // The window's own handler, which runs after this hook, changes whether it is active;
  // looking once the main loop is idle again sees the result. The check is skipped when the
  // application has gone by then.
  auto* self = static_cast<GtkApplicationImpl*>(data);
  using Check = std::function<void()>;
  g_idle_add_full(
      G_PRIORITY_DEFAULT_IDLE,
      [](gpointer data) -> gboolean {
        (*static_cast<Check*>(data))();
        return G_SOURCE_REMOVE;
      },
      new Check(self->lifetime_.guard([self] { self->updateActive(); })),
      [](gpointer data) { delete static_cast<Check*>(data); });
  return TRUE;  // stay installed
}

void GtkApplicationImpl::updateActive() {
  if (activeOwnWindow()) {
    if (deactivation_) g_source_remove(std::exchange(deactivation_, 0u));
    if (active_) return;
    active_ = true;
    if (delegate_) delegate_->applicationDidBecomeActive();
    return;
  }
  if (!active_ || deactivation_) return;
  deactivation_ = g_timeout_add(
      kDeactivationDelayMs,
      [](gpointer data) -> gboolean {
        auto* self = static_cast<GtkApplicationImpl*>(data);
        self->deactivation_ = 0;
        if (!self->activeOwnWindow()) self->active_ = false;
        return G_SOURCE_REMOVE;
      },
      this);
}

void GtkApplicationImpl::showAboutPanel(const platform::AboutPanel& panel) {
  gtk_show_about_dialog(mainWindow_, "program-name", panel.applicationName.c_str(), "comments",
                        panel.credits.c_str(), "logo-icon-name", "app.marlwick.studio", nullptr);
}

// ---- dialogs and the desktop ----

int GtkAlerts::runModal(const platform::AlertSpec& alert) {
  GtkWidget* dialog =
      gtk_message_dialog_new(app_.mainWindow(), GTK_DIALOG_MODAL, GTK_MESSAGE_OTHER,
                             GTK_BUTTONS_NONE, "%s", alert.messageText.c_str());
  if (!alert.informativeText.empty())
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s",
                                             alert.informativeText.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), "Marlwick Studio");
  if (alert.buttons.empty()) {
    gtk_dialog_add_button(GTK_DIALOG(dialog), "OK", platform::firstButtonReturn);
  } else {
    for (std::size_t i = 0; i < alert.buttons.size(); ++i)
      gtk_dialog_add_button(GTK_DIALOG(dialog), alert.buttons[i].c_str(),
                            platform::firstButtonReturn + static_cast<int>(i));
  }
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), platform::firstButtonReturn);
  // The dialog stands on the main window (it counts as the program's while it has the focus)
  // but carries none of the application's shortcuts: while it is up they do nothing.
  const int response = app_.runModal([&] { return gtk_dialog_run(GTK_DIALOG(dialog)); });
  gtk_widget_destroy(dialog);
  // Closing the dialog without a button answers as none of them.
  return response >= platform::firstButtonReturn ? response : 0;
}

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
