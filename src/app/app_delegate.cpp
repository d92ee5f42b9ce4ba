#include "app/app_delegate.h"

#include "common/url.h"

namespace mw {

AppDelegate::AppDelegate(platform::Platform& platform, ProgramValues& values)
    : platform_(platform),
      values_(values),
      service_(platform, values),
      intro_(platform),
      poller_(platform, values),
      connection_(platform, values, service_, intro_, poller_),
      reconnect_(platform, values, connection_) {}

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

void AppDelegate::applicationDidBecomeActive() {
  if (!suiteSession_ || !web_) return;
  // Only while the window shows the server in use: generated pages have no host, BASE has.
  auto hostOf = [](const std::optional<std::string>& text) -> std::optional<std::string> {
    if (!text) return std::nullopt;
    auto url = parseUrl(*text);
    return url ? url->host : std::nullopt;
  };
  const auto current = hostOf(web_->url());
  const auto target = hostOf(values_.BASE);
  if (current.has_value() != target.has_value()) return;
  if (current && !sameHost(*current, *target)) return;
  suiteSession_->adopt(lifetime_.guard([this](bool installed) {
    if (installed && web_) web_->reload();
  }));
}

bool AppDelegate::applicationShouldHandleReopen(bool /*hasVisibleWindows*/) {
  showWindow();
  return true;
}

void AppDelegate::applicationWillTerminate() {
  // A login that could not be copied to the suite-session file during the run gets its last try.
  if (suiteSession_) suiteSession_->flush();
}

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
