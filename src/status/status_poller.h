#pragma once

#include <memory>
#include <string>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "common/program_values.h"
#include "common/lifetime.h"
#include "platform/platform.h"

namespace mw {

// Watches the user's projects: polls the Studio service for their list, shows the pending
// total as the launcher badge and raises a notification when a project starts needing the
// user while the program is in the background.
class StatusPoller {
 public:
  using StatusTable = std::unordered_map<std::string, std::string>;

  StatusPoller(platform::Platform& platform, const ProgramValues& values)
      : platform_(platform), server_(values.startingServer()) {}
  ~StatusPoller();
  StatusPoller(const StatusPoller&) = delete;
  StatusPoller& operator=(const StatusPoller&) = delete;

  // The cookie store the login is read from: the main web view's. No poll goes out without it.
  void setCookieStore(platform::CookieStore* store) { cookies_ = store; }

  // Starts the repeating 15-second poll; it ticks until the poller goes.
  void start();
  // A server has been chosen (with the suite's login in the store): it is polled from now
  // on, and at once.
  void serverChosen(const ServerInUse& server);
  void poll();
  // Told, on the main thread, when a poll of a server gets no answer at all (refused, cut off,
  // timed out, its name not found): the Studio may have gone away while its page is shown.
  void onUnreachable(std::function<void(const ServerInUse&)> listener) {
    unreachable_ = std::move(listener);
  }
  void apply(const nlohmann::json& items);
  void notify(const std::string& title, const std::string& body);

  const StatusTable& lastStatus() const { return lastStatus_; }
  platform::Timer* timer() const { return timer_.get(); }

 private:
  platform::Platform& platform_;
  ServerInUse server_;
  platform::CookieStore* cookies_ = nullptr;
  std::shared_ptr<platform::Timer> timer_;
  std::function<void(const ServerInUse&)> unreachable_;
  // Looked up once per project on every poll; a hash table keeps large lists cheap.
  StatusTable lastStatus_;
  Lifetime lifetime_;
};

}  // namespace mw
