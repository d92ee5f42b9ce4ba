#pragma once

#include <functional>
#include <memory>
#include <string>

#include "app/connection_flow.h"
#include "app/program_values.h"
#include "app/reconnect.h"
#include "common/lifetime.h"
#include "intro/intro_overlay.h"
#include "platform/platform.h"
#include "service/studio_service.h"
#include "session/suite_session.h"
#include "status/status_poller.h"

namespace mw {

// The application controller. It owns the window, its content and the main web view with its
// suite session, composes the parts that own the rest (the Studio service, the intro, the
// status poller, the connection flow), runs the launch order, and adapts the platform's
// callbacks for the main web view and the menu to them.
class AppDelegate : public platform::ApplicationDelegate,
                    public platform::UIDelegate,
                    public platform::NavigationDelegate,
                    public platform::ScriptMessageHandler,
                    public platform::MenuTarget {
 public:
  AppDelegate(platform::Platform& platform, ProgramValues& values);
  ~AppDelegate() override;
  AppDelegate(const AppDelegate&) = delete;
  AppDelegate& operator=(const AppDelegate&) = delete;

  // Launch sequence and application events.
  void applicationDidFinishLaunching() override;
  bool applicationShouldTerminateAfterLastWindowClosed() override;
  void applicationDidBecomeActive() override;
  bool applicationShouldHandleReopen(bool hasVisibleWindows) override;
  void applicationWillTerminate() override;
  void systemDidWake() override;
  void networkDidBecomeAvailable() override;
  void showWindow();

  // Window and menu.
  void buildWindow();
  void buildMainMenu();
  void performMenuAction(const std::string& action, platform::MenuItemHandle& item) override;
  void reloadWeb();
  void restartService();
  void openHQ();
  void openExports();
  void showAbout();

  // The main web view's delegate roles: its navigations, pop-ups, panels and the "mwserver"
  // channel of the generated pages.
  platform::NavigationDecision decidePolicy(platform::WebView& view,
                                            const platform::NavigationAction& action) override;
  platform::WebView* createWebView(platform::WebView& view,
                                   const platform::NavigationAction& action) override;
  void didFinishNavigation(platform::WebView& view) override;
  bool didFailNavigation(platform::WebView& view, const platform::NavigationError& error) override;
  void webContentProcessDidTerminate(platform::WebView& view) override;
  void didReceiveScriptMessage(platform::WebView& view,
                               const platform::ScriptMessage& message) override;
  void runAlertPanel(platform::WebView& view, const std::string& message,
                     std::function<void()> done) override;
  void runConfirmPanel(platform::WebView& view, const std::string& message,
                       std::function<void(bool)> done) override;

  // The parts.
  StudioService& service() { return service_; }
  IntroOverlay& introOverlay() { return intro_; }
  StatusPoller& statusPoller() { return poller_; }
  ConnectionFlow& connection() { return connection_; }
  Reconnect& reconnect() { return reconnect_; }

  // What the controller owns itself.
  platform::Window* window() const { return window_.get(); }
  platform::WebView* web() const { return web_.get(); }
  SuiteSession* suiteSession() const { return suiteSession_.get(); }

 private:
  platform::Platform& platform_;
  ProgramValues& values_;

  // The parts, in the order they depend on each other.
  StudioService service_;
  IntroOverlay intro_;
  StatusPoller poller_;
  ConnectionFlow connection_;
  Reconnect reconnect_;

  std::unique_ptr<platform::Window> window_;
  // The container that holds the web views; made with the window and kept as long.
  std::unique_ptr<platform::ContainerView> container_;
  std::unique_ptr<platform::WebView> web_;
  // Last, so it goes first: it observes the web view's cookie store.
  std::unique_ptr<SuiteSession> suiteSession_;
  Lifetime lifetime_;
};

}  // namespace mw
