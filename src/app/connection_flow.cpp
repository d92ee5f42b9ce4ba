#include "app/connection_flow.h"

#include <filesystem>

#include "common/text.h"

namespace mw {

ConnectionFlow::ConnectionFlow(platform::Platform& platform, const ProgramValues& values,
                               StudioService& service, MainView& view)
    : platform_(platform),
      values_(values),
      service_(service),
      view_(view),
      server_(values.startingServer()) {
  view_.addChannel(SuiteServer::serverChannel,
                   lifetime_.guard([this](const nlohmann::json& body) { serverEntry(body); }));
}

void ConnectionFlow::serverEntry(const nlohmann::json& body) {
  const std::string text = body.is_string() ? body.get<std::string>() : "";
  std::optional<std::string> host;
  typed_.reset();
  if (!text::trimWhitespaceAndNewlines(text).empty()) {
    // What cannot be a host is refused here, on the page, with the reason beside what the
    // user typed; nothing is stored and nothing is looked for.
    host = SuiteServer::clean(text);
    if (!host || host->size() > SuiteServer::maxHostLength) {
      const bool tooLong = host.has_value();
      asking_ = true;
      view_.show(SuiteServer::askPage(platform_.environment, platform_.bundle, "Marlwick Studio",
                                      std::nullopt,
                                      SuiteServer::Typed{text, tooLong ? tooLongNote : unusableNote}));
      return;
    }
    SuiteServer::save(platform_.environment, *host);
    typed_ = SuiteServer::Typed{text, ""};
  }
  view_.show(pages::connecting());
  connect(host);
}

void ConnectionFlow::connect(const std::optional<std::string>& typed) {
  asking_ = false;
  // One discovery at a time: a request while one runs is answered after it, so nothing a
  // page or the desktop does can start discoveries faster than they end.
  if (resolving_) {
    waiting_ = typed;
    return;
  }
  resolving_ = true;
  SuiteServer::resolve(platform_, values_.PORT, StudioService::probePath,
                       lifetime_.guard([this](std::optional<std::string> host) {
                         resolving_ = false;
                         resolved(host);
                       }),
                       typed);
}

void ConnectionFlow::resolved(const std::optional<std::string>& host) {
  if (auto again = std::exchange(waiting_, std::nullopt); again && !host) {
    connect(*again);
    return;
  }
  if (host) {
    typed_.reset();
    use(*host);
    return;
  }
  std::error_code ignored;
  if (std::filesystem::exists(service_.studioDir(), ignored)) {
    // The service cannot take a port another user's program holds, so waiting for it would
    // only end, twenty seconds later, in the same message. It is installed all the same: it
    // starts by itself once the port is free, and Restart Studio Service then finds it.
    if (portHeldByOtherUser("127.0.0.1")) {
      service_.installAgent();
      giveUp();
      showMessage(pages::foreignListenerText(values_.PORT));
      return;
    }
    service_.ensureService(lifetime_.guard([this](bool up) {
      if (up) {
        use("127.0.0.1");
      } else {
        giveUp();
        showMessage(portHeldByOtherUser("127.0.0.1")
                        ? pages::foreignListenerText(values_.PORT)
                        : "Couldn't start Marlwick Studio.\n\nCheck " + service_.studioDir() +
                              "/data/studio.log");
      }
    }));
    return;
  }
  askForServer();
}

void ConnectionFlow::giveUp() {
  for (const auto& subscriber : givingUp_) subscriber();
}

void ConnectionFlow::askForServer() {
  giveUp();
  asking_ = true;
  // A host the user typed that did not answer is named beside the field it is still in.
  std::optional<SuiteServer::Typed> typed = std::exchange(typed_, std::nullopt);
  if (typed) {
    const auto host = SuiteServer::clean(typed->text);
    typed->note = (host ? *host : typed->text) + " did not answer. Check that it is awake and that "
                                                 "the Studio runs on it.";
  }
  view_.show(SuiteServer::askPage(platform_.environment, platform_.bundle, "Marlwick Studio",
                                  std::nullopt, typed));
}

void ConnectionFlow::use(const std::string& host) {
  asking_ = false;
  const ServerInUse chosen{host, SuiteServer::base(host, values_.PORT)};
  if (host != "127.0.0.1") SuiteServer::save(platform_.environment, host);
  choosing_ = chosen;
  // The server is announced, and its page requested, once the suite's login for it is in the
  // cookie store: the page and the first status poll then go out signed in.
  view_.adoptLogin(host, lifetime_.guard([this, chosen] {
    if (choosing_ != chosen) return;  // a later choice is under way
    choosing_.reset();
    server_ = chosen;
    for (const auto& subscriber : serverChosen_) subscriber(server_);
    view_.loadStudio(server_.base);
  }));
}

bool ConnectionFlow::portHeldByOtherUser(const std::string& host) const {
  return platform_.environment.loopbackPortHeldByOtherUser(host, static_cast<int>(values_.PORT));
}

void ConnectionFlow::showMessage(const std::string& message) {
  asking_ = false;
  view_.show(pages::message(message));
}

}  // namespace mw
