#pragma once

// The GTK 3 + WebKitGTK 4.1 front end: each class turns seam calls into GTK calls and GTK
// events into seam callbacks, and holds no product rule.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/lifetime.h"
#include "platform/glib/keyfile_defaults.h"
#include "platform/gtk/engine_proxies.h"
#include "platform/gtk/glib_ptr.h"
#include "platform/gtk/gtk_identity.h"
#include "platform/platform.h"

namespace mw::gtk {

using glib::KeyFileDefaults;

// Every seam view of this backend is one GTK widget.
class WidgetView {
 public:
  virtual ~WidgetView() = default;
  virtual GtkWidget* widget() const = 0;
  // Whether what the view shows is on screen yet. A view laid over others lets their input
  // through until then, so nothing unseen stands above them taking clicks and keys.
  virtual bool showsContent() const { return true; }
};

// Every seam window of this backend is one GTK top-level window.
class NativeWindow {
 public:
  virtual ~NativeWindow() = default;
  virtual GtkWindow* gtkWindow() const = 0;
};

// The GTK widget of a seam view of this backend, or nullptr for any other view.
GtkWidget* widgetOf(platform::View& view);
// The container's first subview, the one every later one lies above, or nullptr.
GtkWidget* baseSubview(platform::ContainerView& container);
// Gives the keyboard focus to the container's first subview.
void focusBaseView(platform::ContainerView& container);
// Paints `picture` over the whole of `widget`, as the page it stands for paints its first
// frame there (page_pictures.cpp).
void paintPagePicture(GtkWidget* widget, cairo_t* cr, const platform::PagePicture& picture);
// The colour the desktop's style gives a window's background.
GdkRGBA windowBackgroundColour(GtkWidget* widget);
// Fades a widget's opacity with a frame-rate timeout and calls `done` once at the end. The
// animation keeps its own reference to the widget.
void animateOpacity(GtkWidget* widget, double to, double seconds, std::function<void()> done);

// Main-thread tasks on the default GLib main context. post() is safe from any thread.
class GlibMainQueue : public platform::MainQueue {
 public:
  void post(Task task) override;
  void postAfter(double seconds, Task task) override;
  std::shared_ptr<platform::Timer> scheduleRepeating(double seconds, Task tick) override;
  // GLib's default context lives as long as the process, so a poster needs no queue object.
  Poster poster() override;
};

// The shared web engine state: one web context with persistent website data and cookies in
// the user's data folder, used by every web view of the program. Its network follows the
// desktop's proxies as the URL loader does, loopback always direct.
class SandboxTrial;

class WebEngine {
 public:
  // `sandbox` is the trial of the web processes' sandbox, asked once here.
  WebEngine(const EngineProxies& proxies, SandboxTrial& sandbox);
  WebKitWebContext* context() const { return context_.get(); }
  WebKitCookieManager* cookieManager() const;
  // The one cookie store of the context, shared by its web views.
  std::shared_ptr<platform::CookieStore> cookieStore();

 private:
  GObjectPtr<WebKitWebsiteDataManager> dataManager_;
  GObjectPtr<WebKitWebContext> context_;
  // Declared last so it goes first: it watches the context's cookie manager.
  std::shared_ptr<platform::CookieStore> cookieStore_;
};

// The web context's cookie manager as the seam's cookie store (gtk_cookie_store.cpp).
std::shared_ptr<platform::CookieStore> makeCookieStore(WebKitCookieManager* manager);

class GtkApplicationImpl;

// A web view on the engine's context; a view related to another shares its web process
// (gtk_web_view.cpp).
std::unique_ptr<platform::WebView> makeGtkWebView(WebEngine& engine,
                                                  const platform::WebViewOptions& options);
// The program's top-level window, its frame saved in the defaults (gtk_window.cpp).
std::unique_ptr<platform::Window> makeGtkWindow(GtkApplicationImpl& app, KeyFileDefaults& defaults,
                                                double width, double height);

class GtkViewFactory : public platform::ViewFactory {
 public:
  GtkViewFactory(GtkApplicationImpl& app, WebEngine& engine, KeyFileDefaults& defaults,
                 platform::MainQueue& queue)
      : app_(app), engine_(engine), defaults_(defaults), queue_(queue) {}
  std::unique_ptr<platform::WebView> makeWebView(const platform::WebViewOptions& options) override;
  std::unique_ptr<platform::Window> makeWindow(double width, double height) override;
  std::unique_ptr<platform::ContainerView> makeContainerView(double width, double height) override;

 private:
  GtkApplicationImpl& app_;
  WebEngine& engine_;
  KeyFileDefaults& defaults_;
  platform::MainQueue& queue_;
};

// The GtkApplication: single instance by bundle identifier, activation tracking, menu bar,
// About dialog and notification permission.
class GtkApplicationImpl : public platform::Application {
 public:
  explicit GtkApplicationImpl(const std::string& applicationId);
  ~GtkApplicationImpl() override;

  void setDelegate(platform::ApplicationDelegate* delegate) override { delegate_ = delegate; }
  platform::ApplicationDelegate* delegate() const { return delegate_; }
  void setActivationPolicyRegular() override {}
  int run() override;
  void terminate() override;
  void activateIgnoringOtherApps() override;
  bool isActive() const override { return active_; }
  void setMainMenu(const platform::MenuBar& menu, platform::MenuTarget& target) override;
  void showAboutPanel(const platform::AboutPanel& panel) override;
  // The version the About panel shows (the bundle's short version string).
  void setVersion(std::string version) { version_ = std::move(version); }
  void requestNotificationPermission() override {}
  void setMainWindow(platform::Window* window) override { mainWindow_ = window; }

  GtkApplication* gtkApplication() const { return app_.get(); }
  // The window that shows the program's content, for the menu's window commands, for
  // dialogs and for the reopen; nullptr before the controller has named it.
  GtkWindow* mainWindow() const;
  // The main window's web view: the first subview of its content.
  WebKitWebView* mainWebView() const;
  // A window that goes stops being the main one.
  void forgetWindow(platform::Window* window) {
    if (mainWindow_ == window) mainWindow_ = nullptr;
  }
  // Runs an action that the menu sends down the responder chain.
  void performStandardAction(const std::string& action);
  // Shows the program again as a second launch does (clicking one of its notifications).
  void reopen();
  // Runs a modal dialog's loop; the menu's commands do nothing until it has returned.
  template <typename Run>
  auto runModal(Run run) {
    ++modalDepth_;
    auto result = run();
    --modalDepth_;
    return result;
  }
  bool runningModal() const { return modalDepth_ > 0; }
  // The program's own top-level window that has the focus, if one has: an application window
  // or a dialog standing on one.
  GtkWindow* activeOwnWindow() const;

 private:
  static void onActivate(GApplication* app, gpointer self);
  static gboolean onFocusChange(GSignalInvocationHint*, guint count, const GValue* values,
                                gpointer self);
  static gboolean onMapChange(GSignalInvocationHint*, guint count, const GValue* values,
                              gpointer self);
  bool ownsWindow(GtkWindow* window) const;
  void updateActive();

  GObjectPtr<GtkApplication> app_;
  platform::ApplicationDelegate* delegate_ = nullptr;
  bool launched_ = false;
  bool active_ = false;
  int modalDepth_ = 0;
  guint deactivation_ = 0;          // a pending check that the program has really become inactive
  gpointer windowClass_ = nullptr;  // one reference, so the focus signals stay looked up
  std::vector<std::pair<guint, gulong>> hooks_;  // signal id, emission hook id
  // When one of the program's windows last came on screen or left it (monotonic time, µs).
  gint64 ownWindowCameOrWent_ = 0;
  platform::Window* mainWindow_ = nullptr;
  std::string version_;
  GtkWidget* about_ = nullptr;  // the About panel while it is up (a weak pointer)
  platform::MenuTarget* menuTarget_ = nullptr;
  std::vector<std::unique_ptr<platform::MenuItemHandle>> menuHandles_;
  // Deferred checks are guarded by this, so none runs after the application goes.
  Lifetime lifetime_;
};

// A top-level window's key handler that lets the focused widget have each key before the
// window's shortcuts (connect it to "key-press-event").
gboolean handleKeyPressFocusFirst(GtkWidget* window, GdkEventKey* event, gpointer);

class GtkAlerts : public platform::Alerts {
 public:
  explicit GtkAlerts(GtkApplicationImpl& app) : app_(app) {}
  int runModal(const platform::AlertSpec& alert) override;

 private:
  GtkApplicationImpl& app_;
};

// Opens URLs and applications with the desktop's handlers. The programs it starts get the
// user's own environment, without what the program set for its web engine.
class GioWorkspace : public platform::Workspace {
 public:
  explicit GioWorkspace(const EngineProxies& proxies) : proxies_(proxies) {}
  bool openURL(const std::string& url) override;
  bool launchApplication(const std::string& desktopEntry) override;

 private:
  const EngineProxies& proxies_;
};

}  // namespace mw::gtk
