#include "web/panels.h"

namespace mw::panels {

void runAlert(platform::Alerts& alerts, const std::string& message, std::function<void()> done) {
  alerts.runModal({.messageText = message});
  done();
}

void runConfirm(platform::Alerts& alerts, const std::string& message,
                std::function<void(bool)> done) {
  const int answer = alerts.runModal({.messageText = message, .buttons = {"OK", "Cancel"}});
  done(answer == platform::firstButtonReturn);
}

}  // namespace mw::panels
