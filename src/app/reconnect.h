#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "app/connection_flow.h"
#include "app/main_view.h"
#include "common/program_values.h"
#include "common/lifetime.h"
#include "platform/platform.h"

namespace mw {

// Stays with the Studio when it goes away while its page is shown. A Studio page that fails
// to load for a transport reason, or that the server answers with an error of its own (5xx),
// is replaced by a page of our own that says why, while the server is probed with a growing
// pause; as soon as it answers, the page that failed is loaded again. A Studio that has no
// such page (404), sends the window on to another site, or round in a circle of redirects
// gets a page of ours that says so, with buttons to try again or choose another server;
// nothing is retried by itself then, since trying again would only meet the same answer.
// A main view whose web process dies gets its Studio page back afresh, unless it keeps
// dying, when a page with a button to try again stops the loop.
//
// Nothing here runs while the Studio answers: no timer and no request until a load fails.
class Reconnect : public MainView::LoadWatcher {
 public:
  // The channel of the buttons on our pages.
  static constexpr const char* channel = "mwreconnect";
  // Pauses between tries: from the first up to the longest, doubling; a hidden window waits
  // the hidden pause, since nobody is looking.
  static constexpr double firstPause = 0.5;
  static constexpr double longestPause = 5.0;
  static constexpr double hiddenPause = 30.0;
  // Web process deaths closer together than this count as one run of crashes.
  static constexpr double crashWindow = 10.0;
  static constexpr int crashesBeforeGivingUp = 3;
  static constexpr const char* bannerText = "Can't reach the Studio. Trying again\u2026";
  static constexpr const char* bannerButton = "Try now";

  Reconnect(platform::Platform& platform, const ProgramValues& values, MainView& view,
            ConnectionFlow& flow);
  ~Reconnect() override;
  Reconnect(const Reconnect&) = delete;
  Reconnect& operator=(const Reconnect&) = delete;

  // The window, whose visibility sets the pace of the tries.
  void setWindow(platform::Window* window) { window_ = window; }
  // The connection flow has chosen a server: a run for another one is over.
  void serverChosen(const ServerInUse& server);

  // What the main view tells: a Studio page's load failed (true when it was lost for a
  // transport reason: the reconnecting page is then showing and tries are under way), a
  // Studio page has loaded (all is well again), its web process has gone.
  bool studioLoadFailed(const platform::NavigationError& error) override;
  void studioPageLoaded() override;
  void webProcessDied(const std::optional<std::string>& studioUrl) override;
  // A poll of `server` got no answer while its page may still be shown: a banner over the
  // page says so and tries begin, keeping the page and whatever is typed in it.
  void serverLost(const ServerInUse& server);
  // Tries at once: the page's "Try now", Reload, waking up, a network coming back. On a page
  // about the server's answer, loads the Studio page again.
  void tryNow();

  // A run of tries is under way: for a page that failed, or under the banner.
  bool reconnecting() const { return failedUrl_.has_value() || lost_; }
  bool showsBanner() const { return lost_; }
  // Whether a page of ours about what the server answered (a missing page, a redirect away or
  // in a circle) stands in for the Studio page.
  bool showsServerAnswer() const;
  // Whether the page for a web process that keeps dying is showing.
  bool gaveUpAfterCrashes() const { return crashPage_; }
  // The pause before the next try, while one is scheduled.
  std::optional<double> scheduledPause() const { return scheduled_; }


 private:
  void buttonPressed(const nlohmann::json& body);
  // Starts, or carries on with, a run of tries for `url`, saying `reason`.
  void startRun(const std::string& url, std::string reason, std::string heading);
  // Shows what the server answered, with buttons; "Try again" loads `url` afresh.
  void showAnswer(const std::string& url, const std::string& text);
  void tryOnce();
  void schedule();
  void stop();
  void showReconnectingPage();
  void showLastTry();
  void loadStudio(const std::string& url);

  platform::Platform& platform_;
  const ProgramValues& values_;
  MainView& view_;
  ConnectionFlow& flow_;
  platform::Window* window_ = nullptr;
  ServerInUse server_;

  // While reconnecting: the page that failed, the server it is on, and why.
  std::optional<std::string> failedUrl_;
  std::string host_;
  std::string reason_;
  std::string heading_;
  // The Studio went away under its page: the banner shows, the page stays.
  bool lost_ = false;
  // The last probe found another user's program on this computer's Studio port.
  bool foreignListener_ = false;
  int tries_ = 0;
  std::optional<double> lastTry_;
  std::optional<double> scheduled_;
  // Tells a scheduled try or a probe's answer whether it still belongs to the current run.
  std::uint64_t generation_ = 0;

  // While a page about the server's answer shows: the Studio page to try again.
  std::optional<std::string> answeredUrl_;

  // Web process deaths.
  int crashes_ = 0;
  std::optional<double> lastCrash_;
  bool crashPage_ = false;
  std::string crashedUrl_;

  Lifetime lifetime_;
};

}  // namespace mw
