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

// The listener on this computer's Studio port belongs to another user: it is not this user's
// Studio, and this user's service cannot take the port while it is held.
std::string foreignListenerMessage(std::int64_t port) {
  return "Another user's program holds port " + std::to_string(port) +
         " on this computer.\n\nMarlwick Studio sends it nothing, and your Studio service "
         "can't start while that program keeps the port. Once it has let go, choose Restart "
         "Studio Service.";
}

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
                           // The service cannot take a port another user's program holds, so
                           // waiting for it would only end, twenty seconds later, in the same
                           // message. It is installed all the same: it starts by itself once
                           // the port is free, and Restart Studio Service then finds it.
                           if (portHeldByOtherUser("127.0.0.1")) {
                             service_.installAgent();
                             intro_.endIntro();
                             showMessage(foreignListenerMessage(values_.PORT));
                             return;
                           }
                           service_.ensureService(lifetime_.guard([this](bool up) {
                             if (up) {
                               use("127.0.0.1");
                             } else {
                               intro_.endIntro();
                               showMessage(portHeldByOtherUser("127.0.0.1")
                                               ? foreignListenerMessage(values_.PORT)
                                               : "Couldn't start Marlwick Studio.\n\nCheck " +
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
  session_->adopt(lifetime_.guard([this, host](bool) {
    // The web engine connects by itself, past the URL loader's check of who listens: a
    // loopback port that has gone to another user since the server was found gets neither
    // the page request nor the login it carries.
    if (portHeldByOtherUser(host)) {
      intro_.endIntro();
      showMessage(foreignListenerMessage(values_.PORT));
      return;
    }
    if (web_) web_->loadRequest(values_.BASE, platform::CachePolicy::UseProtocolCachePolicy, 60.0);
    poller_.poll();
  }));
}

bool ConnectionFlow::portHeldByOtherUser(const std::string& host) const {
  return platform_.environment.loopbackPortHeldByOtherUser(host, static_cast<int>(values_.PORT));
}

void ConnectionFlow::showMessage(const std::string& message) {
  asking_ = false;
  // The message is plain text: escaped so that it can never become markup; line feeds stay
  // and show as line breaks.
  if (web_) web_->loadHTMLString(kMessagePrefix + text::escapeMarkupText(message) + kMessageSuffix);
}

}  // namespace mw
