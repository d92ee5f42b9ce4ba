#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <unordered_map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/program_values.h"
#include "intro/intro_sound.h"
#include "platform/platform.h"
#include "session/suite_session.h"

namespace mw {

// The application controller: the one object that holds the running program's state,
// answers the application's life-cycle events and owns the window, the web views, the poll
// timer, the intro sound and the suite session. Its operations are spread over the
// subsystem folders (app/, web/, intro/, service/, status/) by what they do.
class AppDelegate : public std::enable_shared_from_this<AppDelegate>,
                    public platform::ApplicationDelegate,
                    public platform::UIDelegate,
                    public platform::NavigationDelegate,
                    public platform::ScriptMessageHandler,
                    public platform::MenuTarget {
 public:
  using BoolCompletion = std::function<void(bool)>;

  // Tells the intro page that a server has been chosen; a no-op for a page without mwReady.
  static constexpr const char* readinessScript = "window.mwReady && mwReady()";
  // The path every probe of a Studio service asks for.
  static constexpr const char* probePath = "/static/icon.png";

  AppDelegate(platform::Platform& platform, ProgramValues& values);
  ~AppDelegate() override;
  AppDelegate(const AppDelegate&) = delete;
  AppDelegate& operator=(const AppDelegate&) = delete;

  // Launch sequence and application events.
  void applicationDidFinishLaunching() override;
  bool applicationShouldTerminateAfterLastWindowClosed() override;
  void applicationDidBecomeActive() override;
  bool applicationShouldHandleReopen(bool hasVisibleWindows) override;
  void showWindow();

  // Window and menu.
  void buildWindow();
  void buildMainMenu();
  void performMenuAction(const std::string& action, platform::MenuItemHandle& item) override;
  void reloadWeb();
  void openHQ();
  void openExports();
  void showAbout();

  // Connection flow.
  void connect();
  void use(const std::string& host);
  void showMessage(const std::string& text);

  // Web content bridge.
  platform::NavigationDecision decidePolicy(platform::WebView& view,
                                            const platform::NavigationAction& action) override;
  platform::WebView* createWebView(platform::WebView& view,
                                   const platform::NavigationAction& action) override;
  void didFinishNavigation(platform::WebView& view) override;
  void didReceiveScriptMessage(platform::WebView& view,
                               const platform::ScriptMessage& message) override;
  void runAlertPanel(platform::WebView& view, const std::string& message,
                     std::function<void()> done) override;
  void runConfirmPanel(platform::WebView& view, const std::string& message,
                       std::function<void(bool)> done) override;

  // Intro overlay.
  bool introOn() const;
  void startIntro(platform::ContainerView& view);
  void endIntro();
  void replayIntro();
  void toggleIntro(platform::MenuItemHandle& item);
  void toggleIntroSound(platform::MenuItemHandle& item);

  // Service locations, launch agent and readiness.
  std::string studioDir() const;
  std::string python() const;
  std::string uid() const;
  std::string plistPath() const;
  std::string agentPropertyList() const;
  int launchctl(const std::vector<std::string>& arguments);
  void installAgent();
  void restartService();
  void quitAndStop();
  void ping(BoolCompletion completion);
  void waitForServer(std::int64_t tries, BoolCompletion completion);
  void ensureService(BoolCompletion completion);

  // Status watch.
  void poll();
  void apply(const nlohmann::json& items);
  void notify(const std::string& title, const std::string& body);

  // State, readable by tests and by the platform glue.
  platform::Window* window() const { return window_.get(); }
  platform::WebView* web() const { return web_.get(); }
  platform::WebView* intro() const { return intro_.get(); }
  bool introReady() const { return introReady_; }
  platform::Timer* poller() const { return poller_.get(); }
  IntroSound& introSound() { return introSound_; }
  SuiteSession* suiteSession() const { return suiteSession_.get(); }
  using StatusTable = std::unordered_map<std::string, std::string>;
  const StatusTable& lastStatus() const { return lastStatus_; }

 private:
  // Runs `task` on the main queue unless the controller has gone by then.
  void postToMain(std::function<void(AppDelegate&)> task);
  void postToMainAfter(double seconds, std::function<void(AppDelegate&)> task);

  platform::Platform& platform_;
  ProgramValues& values_;

  // Fields in the controller's declaration order.
  std::unique_ptr<platform::Window> window_;
  std::unique_ptr<platform::WebView> web_;
  std::unique_ptr<platform::WebView> intro_;
  bool introReady_ = false;
  std::shared_ptr<platform::Timer> poller_;
  IntroSound introSound_;
  std::unique_ptr<SuiteSession> suiteSession_;
  // Looked up once per project on every poll; a hash table keeps large lists cheap.
  StatusTable lastStatus_;

  // The container that holds the web views; made with the window and kept as long.
  std::unique_ptr<platform::ContainerView> container_;
  // Overlays that are fading out: kept alive until their animation completes.
  std::vector<std::unique_ptr<platform::WebView>> fadingIntros_;
};

}  // namespace mw
