/*
 * Finds the Studio server and points the web view at it. Discovery on the Studio port comes first.
 * When nothing answers and a Studio folder exists here, the local service is started. Otherwise
 * the connect page is shown. Failure ends the intro and shows a message.
 */
#include <filesystem>

#include "app/app_delegate.h"
#include "common/text.h"
#include "server/suite_server.h"

namespace mw {

namespace {

constexpr const char* kMessagePrefix =
    "<body style='font:15px -apple-system;background:Canvas;color:CanvasText;padding:40px;"
    "white-space:pre-wrap'>";
constexpr const char* kMessageSuffix = "</body>";

}  // namespace

void AppDelegate::connect() {
  // Each callback holds only a weak reference and returns at once if the controller is gone before
  // the answer arrives.
  std::weak_ptr<AppDelegate> weak = weak_from_this();
  SuiteServer::resolve(platform_, values_.PORT, probePath,
                       [weak](std::optional<std::string> host) {
    auto self = weak.lock();
    if (!self) return;
    if (host) {
      self->use(*host);
      return;
    }
    std::error_code ignored;
    // A Studio folder on this machine means the local service can be started; an error while
    // checking counts as no folder.
    if (std::filesystem::exists(self->studioDir(), ignored)) {
      self->ensureService([weak](bool up) {
        auto self = weak.lock();
        if (!self) return;
        if (up) {
          self->use("127.0.0.1");
        } else {
          self->endIntro();
          self->showMessage("Couldn't start Marlwick Studio.\n\nCheck " + self->studioDir() +
                            "/data/studio.log");
        }
      });
      return;
    }
    self->endIntro();
    if (self->web_)
      self->web_->loadHTMLString(SuiteServer::askPage(self->platform_.environment,
                                                      self->platform_.bundle, "Marlwick Studio",
                                                      std::nullopt));
  });
}

void AppDelegate::use(const std::string& host) {
  values_.BASE = SuiteServer::base(host, values_.PORT);
  // The loopback host is never saved; only a remote choice is remembered through save().
  if (host != "127.0.0.1") SuiteServer::save(platform_.environment, host);
  if (suiteSession_) {
    suiteSession_->setHost(host);
    std::weak_ptr<AppDelegate> weak = weak_from_this();
    // The Studio page is requested only once the shared login cookie is in the store.
    suiteSession_->adopt([weak](bool) {
      auto self = weak.lock();
      if (self && self->web_)
        self->web_->loadRequest(self->values_.BASE, platform::CachePolicy::UseProtocolCachePolicy,
                                60.0);
    });
  }
  // Readiness is recorded even when no intro view exists, and sent to the intro only when there is
  // one.
  introReady_ = true;
  if (intro_) intro_->evaluateJavaScript(readinessScript);
  poll();
}

void AppDelegate::showMessage(const std::string& message) {
  // The message is plain text: escaped so that it can never become markup; line feeds stay
  // and show as line breaks.
  if (web_) web_->loadHTMLString(kMessagePrefix + text::escapeMarkupText(message) + kMessageSuffix);
}

}  // namespace mw
