#include "app/app_delegate.h"

namespace mw {

AppDelegate::AppDelegate(platform::Platform& platform, const ProgramValues& values)
    : platform_(platform),
      values_(values),
      service_(platform, values),
      intro_(platform),
      poller_(platform, values),
      mainView_(platform, values),
      connection_(platform, values, service_, mainView_),
      reconnect_(platform, values, mainView_, connection_) {
  // Who follows the server in use. The main view first: the others may act on its page.
  connection_.onServerChosen([this](const ServerInUse& server) { mainView_.serverChosen(server); });
  connection_.onServerChosen([this](const ServerInUse& server) { service_.serverChosen(server); });
  connection_.onServerChosen([this](const ServerInUse& server) { reconnect_.serverChosen(server); });
  connection_.onServerChosen([this](const ServerInUse&) { intro_.serverChosen(); });
  connection_.onServerChosen([this](const ServerInUse& server) { poller_.serverChosen(server); });
  // The connect page and the failure message are for the user to see: the intro goes first.
  connection_.onGivingUp([this] { intro_.endIntro(); });
  // A poll that gets no answer is the first sign that the Studio has gone from under its page.
  poller_.onUnreachable([this](const ServerInUse& server) { reconnect_.serverLost(server); });
}

AppDelegate::~AppDelegate() {
  // Nothing may reach the web view's cookie store once the controller is going.
  poller_.setCookieStore(nullptr);
}

void AppDelegate::applicationDidFinishLaunching() {
  buildMainMenu();
  buildWindow();
  // Asked at every launch; the answer is not recorded and changes nothing here.
  platform_.application.requestNotificationPermission();
  connection_.connect();
  poller_.start();
}

bool AppDelegate::applicationShouldTerminateAfterLastWindowClosed() { return false; }

void AppDelegate::applicationDidBecomeActive() { mainView_.activated(); }

bool AppDelegate::applicationShouldHandleReopen(bool /*hasVisibleWindows*/) {
  showWindow();
  return true;
}

void AppDelegate::applicationWillTerminate() { mainView_.willTerminate(); }

void AppDelegate::systemDidWake() {
  // After sleep the server may be back, or another one reachable: look at once rather than
  // at the end of whatever pause was running.
  if (reconnect_.reconnecting())
    reconnect_.tryNow();
  else if (connection_.asking())
    connection_.connect();
}

void AppDelegate::networkDidBecomeAvailable() { systemDidWake(); }

void AppDelegate::showWindow() {
  if (window_) window_->makeKeyAndOrderFront();
  platform_.application.activateIgnoringOtherApps();
}

}  // namespace mw
