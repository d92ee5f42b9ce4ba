#include <filesystem>

#include "app/connection_flow.h"

#include "common/text.h"
#include "server/suite_server.h"

namespace mw {

namespace {

constexpr const char* kMessagePrefix =
    "<body style='font:15px -apple-system;background:Canvas;color:CanvasText;padding:40px;"
    "white-space:pre-wrap'>";
constexpr const char* kMessageSuffix = "</body>";

}  // namespace

void ConnectionFlow::connect(const std::optional<std::string>& typed) {
  asking_ = false;
  SuiteServer::resolve(platform_, values_.PORT, StudioService::probePath,
                       lifetime_.guard([this](std::optional<std::string> host) {
                         if (host) {
                           use(*host);
                           return;
                         }
                         std::error_code ignored;
                         if (std::filesystem::exists(service_.studioDir(), ignored)) {
                           service_.ensureService(lifetime_.guard([this](bool up) {
                             if (up) {
                               use("127.0.0.1");
                             } else {
                               intro_.endIntro();
                               showMessage("Couldn't start Marlwick Studio.\n\nCheck " +
                                           service_.studioDir() + "/data/studio.log");
                             }
                           }));
                           return;
                         }
                         askForServer();
                       }),
                       typed);
}

void ConnectionFlow::askForServer() {
  intro_.endIntro();
  asking_ = true;
  if (web_)
    web_->loadHTMLString(SuiteServer::askPage(platform_.environment, platform_.bundle,
                                              "Marlwick Studio", std::nullopt));
}

void ConnectionFlow::use(const std::string& host) {
  asking_ = false;
  values_.BASE = SuiteServer::base(host, values_.PORT);
  if (host != "127.0.0.1") SuiteServer::save(platform_.environment, host);
  intro_.serverChosen();
  if (!session_) {
    poller_.poll();
    return;
  }
  session_->setHost(host);
  // The Studio page is requested only once the shared login cookie is in the store, and so
  // is the first status poll: asked any earlier, it would find no login yet and clear the
  // badge until the timer's next tick.
  session_->adopt(lifetime_.guard([this](bool) {
    if (web_) web_->loadRequest(values_.BASE, platform::CachePolicy::UseProtocolCachePolicy, 60.0);
    poller_.poll();
  }));
}

void ConnectionFlow::showMessage(const std::string& message) {
  asking_ = false;
  // The message is plain text: escaped so that it can never become markup; line feeds stay
  // and show as line breaks.
  if (web_) web_->loadHTMLString(kMessagePrefix + text::escapeMarkupText(message) + kMessageSuffix);
}

}  // namespace mw
