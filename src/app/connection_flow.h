#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/main_view.h"
#include "common/lifetime.h"
#include "common/program_values.h"
#include "platform/platform.h"
#include "server/suite_server.h"
#include "service/studio_service.h"

namespace mw {

// Points the main view at a Studio server: finds one, makes it the server in use, or brings
// up the local service, or asks the user on the connect page, whose channel it owns. It is
// the only writer of the server in use and announces each choice to the parts that follow it.
class ConnectionFlow {
 public:
  using ServerChosen = std::function<void(const ServerInUse&)>;
  using GivingUp = std::function<void()>;

  // What the connect page says next to its field.
  static constexpr const char* tooLongNote =
      "That is longer than a computer's name can be (at most 253 characters).";
  static constexpr const char* unusableNote =
      "Only names made of a\u2013z, 0\u20139, dots and hyphens, or IPv4 addresses, can be used.";

  ConnectionFlow(platform::Platform& platform, const ProgramValues& values,
                 StudioService& service, MainView& view);
  ConnectionFlow(const ConnectionFlow&) = delete;
  ConnectionFlow& operator=(const ConnectionFlow&) = delete;

  // Each server chosen is announced to these, in the order they subscribed, once the suite's
  // login for it is in the view's cookie store and before its page is requested.
  void onServerChosen(ServerChosen subscriber) { serverChosen_.push_back(std::move(subscriber)); }
  // Told just before the flow shows a page that needs the user: the connect page, or the
  // message that the local service could not be started.
  void onGivingUp(GivingUp subscriber) { givingUp_.push_back(std::move(subscriber)); }

  // `typed`: a host the user has just typed, tried even when it could not be remembered.
  void connect(const std::optional<std::string>& typed = std::nullopt);
  void use(const std::string& host);
  void showMessage(const std::string& text);
  // Gives up and shows the connect page, as when no server answers.
  void askForServer();
  // Whether the connect page is what the flow showed last, waiting for the user.
  bool asking() const { return asking_; }
  const ServerInUse& server() const { return server_; }

 private:
  // What the connect page posts: the typed text, or "" to try again.
  void serverEntry(const nlohmann::json& body);
  void resolved(const std::optional<std::string>& host);
  void giveUp();
  // Whether `host` is this computer's loopback and another user's program holds the Studio
  // port there.
  bool portHeldByOtherUser(const std::string& host) const;

  platform::Platform& platform_;
  const ProgramValues& values_;
  StudioService& service_;
  MainView& view_;
  ServerInUse server_;
  // The last server chosen, whose login is being adopted; a later choice supersedes it.
  std::optional<ServerInUse> choosing_;
  bool asking_ = false;
  // One discovery at a time: another request meanwhile waits for its answer.
  bool resolving_ = false;
  std::optional<std::optional<std::string>> waiting_;
  // What the user typed last on the connect page, while its discovery runs.
  std::optional<SuiteServer::Typed> typed_;
  std::vector<ServerChosen> serverChosen_;
  std::vector<GivingUp> givingUp_;
  Lifetime lifetime_;
};

}  // namespace mw
