#pragma once

#include <string>

#include "app/program_values.h"
#include "common/lifetime.h"
#include "intro/intro_overlay.h"
#include "platform/platform.h"
#include "service/studio_service.h"
#include "session/suite_session.h"
#include "status/status_poller.h"

namespace mw {

// Points the main web view at a Studio server: finds one, makes it the server in use, or
// brings up the local service, or asks the user. It is the only writer of BASE.
class ConnectionFlow {
 public:
  ConnectionFlow(platform::Platform& platform, ProgramValues& values, StudioService& service,
                 IntroOverlay& intro, StatusPoller& poller)
      : platform_(platform), values_(values), service_(service), intro_(intro), poller_(poller) {}
  ConnectionFlow(const ConnectionFlow&) = delete;
  ConnectionFlow& operator=(const ConnectionFlow&) = delete;

  // The main web view and its suite session, once the window has been built; before that
  // the flow only sets BASE.
  void attach(platform::WebView& web, SuiteSession& session) {
    web_ = &web;
    session_ = &session;
  }

  // `typed`: a host the user has just typed, tried even when it could not be remembered.
  void connect(const std::optional<std::string>& typed = std::nullopt);
  void use(const std::string& host);
  void showMessage(const std::string& text);
  // Takes the intro away and shows the connect page, as when no server answers.
  void askForServer();
  // Whether the connect page is what the flow showed last, waiting for the user.
  bool asking() const { return asking_; }

 private:
  // Whether `host` is this computer's loopback and another user's program holds the Studio
  // port there.
  bool portHeldByOtherUser(const std::string& host) const;

  platform::Platform& platform_;
  ProgramValues& values_;
  StudioService& service_;
  IntroOverlay& intro_;
  StatusPoller& poller_;
  platform::WebView* web_ = nullptr;
  SuiteSession* session_ = nullptr;
  bool asking_ = false;
  Lifetime lifetime_;
};

}  // namespace mw
