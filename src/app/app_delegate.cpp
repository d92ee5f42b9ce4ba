#include "app/app_delegate.h"

#include "common/url.h"

namespace mw {

AppDelegate::AppDelegate(platform::Platform& platform, ProgramValues& values)
    : platform_(platform), values_(values), introSound_(platform) {}

AppDelegate::~AppDelegate() {
  // The session observes the web view's cookie store, so it goes before the web view.
  suiteSession_.reset();
  if (poller_) poller_->invalidate();
}

void AppDelegate::postToMain(std::function<void(AppDelegate&)> task) {
  std::weak_ptr<AppDelegate> weak = weak_from_this();
  platform_.mainQueue.post([weak, task = std::move(task)] {
    if (auto self = weak.lock()) task(*self);
  });
}

void AppDelegate::postToMainAfter(double seconds, std::function<void(AppDelegate&)> task) {
  std::weak_ptr<AppDelegate> weak = weak_from_this();
  platform_.mainQueue.postAfter(seconds, [weak, task = std::move(task)] {
    if (auto self = weak.lock()) task(*self);
  });
}

void AppDelegate::applicationDidFinishLaunching() {
  buildMainMenu();
  buildWindow();
  // Asked at every launch; the answer is not recorded and changes nothing here.
  platform_.application.requestNotificationPermission();
  connect();
  // Ticks from launch to exit, whether or not a server has been found; each tick polls
  // whatever BASE holds then.
  std::weak_ptr<AppDelegate> weak = weak_from_this();
  poller_ = platform_.mainQueue.scheduleRepeating(15.0, [weak] {
    if (auto self = weak.lock()) self->poll();
  });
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
  std::weak_ptr<AppDelegate> weak = weak_from_this();
  suiteSession_->adopt([weak](bool installed) {
    auto self = weak.lock();
    if (self && installed && self->web_) self->web_->reload();
  });
}

bool AppDelegate::applicationShouldHandleReopen(bool /*hasVisibleWindows*/) {
  showWindow();
  return true;
}

void AppDelegate::showWindow() {
  if (window_) window_->makeKeyAndOrderFront();
  platform_.application.activateIgnoringOtherApps();
}

}  // namespace mw
