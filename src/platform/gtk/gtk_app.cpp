#include <glib/gstdio.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/gtk/gtk_backend.h"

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

GtkApplicationImpl::GtkApplicationImpl(const std::string& applicationId) {
  const char* id = g_application_id_is_valid(applicationId.c_str()) ? applicationId.c_str()
                                                                      : "app.marlwick.studio";
  app_ = GObjectPtr<GtkApplication>::adopt(gtk_application_new(id, G_APPLICATION_DEFAULT_FLAGS));
  g_signal_connect(app_.get(), "activate", G_CALLBACK(&GtkApplicationImpl::onActivate), this);
  g_signal_connect(app_.get(), "window-added", G_CALLBACK(&GtkApplicationImpl::onWindowAdded),
                   this);
}

GtkApplicationImpl::~GtkApplicationImpl() {
  g_signal_handlers_disconnect_by_data(app_.get(), this);
  for (GList* w = gtk_application_get_windows(app_.get()); w; w = w->next)
    g_signal_handlers_disconnect_by_data(w->data, this);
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

void GtkApplicationImpl::terminate() { g_application_quit(G_APPLICATION(app_.get())); }

void GtkApplicationImpl::activateIgnoringOtherApps() {
  if (mainWindow_ && gtk_widget_get_visible(GTK_WIDGET(mainWindow_)))
    gtk_window_present_with_time(mainWindow_, GDK_CURRENT_TIME);
}

void GtkApplicationImpl::onWindowAdded(GtkApplication*, GtkWindow* window, gpointer data) {
  g_signal_connect(window, "notify::is-active", G_CALLBACK(&GtkApplicationImpl::onActiveChanged),
                   data);
}

void GtkApplicationImpl::onActiveChanged(GtkWindow*, GParamSpec*, gpointer data) {
  // Focus moving between two of our windows passes through a moment where neither is active;
  // looking once the main loop is idle again sees only the settled state. The check is
  // skipped when the application has gone by then.
  struct Check {
    GtkApplicationImpl* self;
    std::weak_ptr<bool> alive;
  };
  auto* self = static_cast<GtkApplicationImpl*>(data);
  g_idle_add_full(
      G_PRIORITY_DEFAULT_IDLE,
      [](gpointer data) -> gboolean {
        auto* check = static_cast<Check*>(data);
        if (!check->alive.expired()) check->self->updateActive();
        return G_SOURCE_REMOVE;
      },
      new Check{self, self->alive_}, [](gpointer data) { delete static_cast<Check*>(data); });
}

void GtkApplicationImpl::updateActive() {
  bool any = false;
  for (GList* w = gtk_application_get_windows(app_.get()); w; w = w->next)
    any = any || gtk_window_is_active(GTK_WINDOW(w->data));
  const bool became = any && !active_;
  active_ = any;
  if (became && delegate_) delegate_->applicationDidBecomeActive();
}

void GtkApplicationImpl::showAboutPanel(const platform::AboutPanel& panel) {
  gtk_show_about_dialog(mainWindow_, "program-name", panel.applicationName.c_str(), "comments",
                        panel.credits.c_str(), "logo-icon-name", "app.marlwick.studio", nullptr);
}

// ---- menu ----

namespace {

std::string actionName(const std::string& selector) {
  std::string name;
  for (char c : selector)
    if (c != ':') name += c;
  return name;
}

std::string accelerator(const std::string& key) {
  if (key.empty()) return {};
  const char c = key[0];
  if (c >= 'A' && c <= 'Z')
    return std::string("<Primary><Shift>") + static_cast<char>(c - 'A' + 'a');
  return "<Primary>" + key;
}

class ActionHandle : public platform::MenuItemHandle {
 public:
  explicit ActionHandle(GSimpleAction* action) : action_(action) {}
  void setState(bool on) override {
    g_simple_action_set_state(action_, g_variant_new_boolean(on));
  }

 private:
  GSimpleAction* action_;  // owned by the application's action map
};

struct ActionBinding {
  GtkApplicationImpl* app;
  platform::MenuTarget* target;
  std::string selector;
  bool controller;
  ActionHandle* handle;
};

void onMenuAction(GSimpleAction*, GVariant*, gpointer data) {
  auto* binding = static_cast<ActionBinding*>(data);
  if (binding->controller)
    binding->target->performMenuAction(binding->selector, *binding->handle);
  else
    binding->app->performStandardAction(binding->selector);
}

}  // namespace

void GtkApplicationImpl::setMainMenu(const platform::MenuBar& bar, platform::MenuTarget& target) {
  menuTarget_ = &target;
  g_autoptr(GMenu) model = g_menu_new();
  for (std::size_t m = 0; m < bar.menus.size(); ++m) {
    const auto& menu = bar.menus[m];
    g_autoptr(GMenu) submenu = g_menu_new();
    g_autoptr(GMenu) section = g_menu_new();
    for (const auto& item : menu.items) {
      if (item.separator) {
        g_menu_append_section(submenu, nullptr, G_MENU_MODEL(section));
        g_clear_object(&section);
        section = g_menu_new();
        continue;
      }
      const std::string name = actionName(item.action);
      GSimpleAction* action =
          item.state ? g_simple_action_new_stateful(name.c_str(), nullptr,
                                                    g_variant_new_boolean(*item.state))
                     : g_simple_action_new(name.c_str(), nullptr);
      auto handle = std::make_unique<ActionHandle>(action);
      auto* binding = new ActionBinding{this, &target, item.action, item.targetsController,
                                        handle.get()};
      menuHandles_.push_back(std::move(handle));
      g_signal_connect_data(action, "activate", G_CALLBACK(onMenuAction), binding,
                            [](gpointer data, GClosure*) { delete static_cast<ActionBinding*>(data); },
                            GConnectFlags(0));
      g_action_map_add_action(G_ACTION_MAP(app_.get()), G_ACTION(action));
      g_object_unref(action);
      const std::string detailed = "app." + name;
      g_menu_append(section, item.title.c_str(), detailed.c_str());
      if (auto accel = accelerator(item.key); !accel.empty()) {
        const char* accels[] = {accel.c_str(), nullptr};
        gtk_application_set_accels_for_action(app_.get(), detailed.c_str(), accels);
      }
    }
    g_menu_append_section(submenu, nullptr, G_MENU_MODEL(section));
    // The application menu has no title of its own: it carries the program's name.
    const std::string title = m == 0 ? std::string("Marlwick Studio") : menu.title;
    g_menu_append_submenu(model, title.c_str(), G_MENU_MODEL(submenu));
  }
  gtk_application_set_menubar(app_.get(), G_MENU_MODEL(model));
}

void GtkApplicationImpl::performStandardAction(const std::string& action) {
  static const std::pair<const char*, const char*> editing[] = {
      {"undo:", WEBKIT_EDITING_COMMAND_UNDO}, {"redo:", WEBKIT_EDITING_COMMAND_REDO},
      {"cut:", WEBKIT_EDITING_COMMAND_CUT},   {"copy:", WEBKIT_EDITING_COMMAND_COPY},
      {"paste:", WEBKIT_EDITING_COMMAND_PASTE}, {"selectAll:", WEBKIT_EDITING_COMMAND_SELECT_ALL}};
  for (const auto& [selector, command] : editing) {
    if (action == selector) {
      if (mainWeb_) webkit_web_view_execute_editing_command(mainWeb_, command);
      return;
    }
  }
  if (action == "terminate:") {
    terminate();
  } else if (action == "hide:" || action == "performMiniaturize:") {
    if (mainWindow_) gtk_window_iconify(mainWindow_);
  } else if (action == "performClose:") {
    if (mainWindow_) gtk_window_close(mainWindow_);
  }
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
  gtk_window_set_application(GTK_WINDOW(dialog), app_.gtkApplication());
  const int response = gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
  // Closing the dialog without a button answers as none of them.
  return response >= platform::firstButtonReturn ? response : 0;
}

bool GioWorkspace::openURL(const std::string& url) {
  return g_app_info_launch_default_for_uri(url.c_str(), nullptr, nullptr) != FALSE;
}

}  // namespace mw::gtk
