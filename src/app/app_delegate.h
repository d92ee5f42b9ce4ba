#pragma once

#include <memory>
#include <string>

#include "app/connection_flow.h"
#include "app/main_view.h"
#include "app/reconnect.h"
#include "common/lifetime.h"
#include "common/program_values.h"
#include "intro/intro_overlay.h"
#include "platform/platform.h"
#include "service/studio_service.h"
#include "status/status_poller.h"

namespace mw {

// The application controller. It composes the parts, each of which owns its own state (the
// main view, the Studio service, the intro, the status poller, the connection flow and the
// reconnection), runs the launch order, owns the window, and turns the application's events
// and the menu's commands into calls on the parts.
class AppDelegate : public platform::ApplicationDelegate, public platform::MenuTarget {
 public:
  AppDelegate(platform::Platform& platform, const ProgramValues& values);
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

  // The parts.
  MainView& mainView() { return mainView_; }
  StudioService& service() { return service_; }
  IntroOverlay& introOverlay() { return intro_; }
  StatusPoller& statusPoller() { return poller_; }
  ConnectionFlow& connection() { return connection_; }
  Reconnect& reconnect() { return reconnect_; }

  platform::Window* window() const { return window_.get(); }

 private:
  platform::Platform& platform_;
  const ProgramValues& values_;

  // The parts, in the order they depend on each other.
  StudioService service_;
  IntroOverlay intro_;
  StatusPoller poller_;
  // The window outlives the main view it shows, as the view's widgets expect.
  std::unique_ptr<platform::Window> window_;
  MainView mainView_;
  ConnectionFlow connection_;
  Reconnect reconnect_;
  Lifetime lifetime_;
};

}  // namespace mw
