#include "app/reconnect.h"

#include <algorithm>
#include <cmath>
#include <ctime>
#include <map>
#include <utility>

#include "common/url.h"
#include "server/suite_server.h"
#include "service/studio_service.h"

namespace mw {

namespace {

using platform::LoadFailure;

// The reason in plain words.
const char* reasonText(LoadFailure reason) {
  switch (reason) {
    case LoadFailure::Refused:
      return "The Studio service is not answering (connection refused).";
    case LoadFailure::Reset:
      return "The connection to the Studio broke off.";
    case LoadFailure::HostNotFound:
      return "The server's name could not be found.";
    case LoadFailure::TimedOut:
      return "The server did not answer in time.";
    case LoadFailure::NoNetwork:
      return "There is no network connection.";
    default:
      return "The Studio could not be loaded.";
  }
}

// The standard words for the statuses a Studio is likely to answer with; a server's own
// reason phrase is not shown, since a page of ours would then say what the server wants.
std::string statusInWords(int status) {
  static const std::map<int, const char*> phrases = {
      {404, "Not Found"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"},
      {507, "Insufficient Storage"},
      {508, "Loop Detected"},
      {511, "Network Authentication Required"},
  };
  const auto it = phrases.find(status);
  return std::to_string(status) + (it != phrases.end() ? std::string(" ") + it->second : "");
}

constexpr const char* kUnreachableHeading = "Marlwick Studio can't reach the Studio";
constexpr const char* kTroubleHeading = "The Studio is having trouble";

bool isTransportFailure(LoadFailure reason) {
  return reason == LoadFailure::Refused || reason == LoadFailure::Reset ||
         reason == LoadFailure::HostNotFound || reason == LoadFailure::TimedOut ||
         reason == LoadFailure::NoNetwork;
}

// The local time of day, as the user's clock shows it.
std::string timeOfDay(double epochSeconds) {
  const std::time_t t = static_cast<std::time_t>(std::floor(epochSeconds));
  std::tm local{};
  localtime_r(&t, &local);
  char text[16];
  std::strftime(text, sizeof text, "%H:%M:%S", &local);
  return text;
}

}  // namespace

Reconnect::Reconnect(platform::Platform& platform, const ProgramValues& values, MainView& view,
                     ConnectionFlow& flow)
    : platform_(platform),
      values_(values),
      view_(view),
      flow_(flow),
      server_(values.startingServer()) {
  view_.setLoadWatcher(this);
  view_.addChannel(channel,
                   lifetime_.guard([this](const nlohmann::json& body) { buttonPressed(body); }));
}

Reconnect::~Reconnect() { view_.setLoadWatcher(nullptr); }

void Reconnect::serverChosen(const ServerInUse& server) {
  server_ = server;
  // A run is about the server it started on; another one chosen meanwhile ends it.
  if ((failedUrl_ && !sameHost(host_, server.host)) || answeredUrl_) stop();
}

void Reconnect::serverLost(const ServerInUse& server) {
  if (reconnecting() || !sameHost(server.host, server_.host) || !view_.showsServerInUse()) return;
  lost_ = true;
  host_ = server_.host;
  tries_ = 0;
  lastTry_ = platform_.environment.now();
  view_.showBanner({bannerText, bannerButton, lifetime_.guard([this] { tryNow(); })});
  schedule();
}

bool Reconnect::studioLoadFailed(const platform::NavigationError& error) {
  // The page to load again: the one that failed, or, when the server sent the load elsewhere,
  // the page of the server it began with.
  const std::string& page = view_.onServerInUse(error.url) ? error.url : error.firstUrl;
  const std::string& server = server_.host;
  switch (error.reason) {
    case LoadFailure::HttpError:
      if (error.httpStatus >= 500) {
        startRun(page,
                 "The Studio answered with an error (" + statusInWords(error.httpStatus) + ").",
                 kTroubleHeading);
      } else {
        showAnswer(page,
                   "The Studio at " + server + (server == "127.0.0.1" ? " (this computer)" : "") +
                       " has no page at " + error.url + " (" + statusInWords(error.httpStatus) +
                       ").\n\nSomething other than the Studio may be answering there.");
      }
      return true;
    case LoadFailure::RedirectedAway:
      showAnswer(page, "The Studio at " + server + " sent the window on to " + error.url +
                           ", which Marlwick Studio does not open by itself.");
      return true;
    case LoadFailure::TooManyRedirects:
      showAnswer(page, "The Studio at " + server +
                           " kept sending the window from one address to another, so Marlwick "
                           "Studio stopped following it.\n\nLast address: " +
                           error.url);
      return true;
    default:
      break;
  }
  if (!isTransportFailure(error.reason)) return false;
  startRun(page, reasonText(error.reason), kUnreachableHeading);
  return true;
}

void Reconnect::startRun(const std::string& url, std::string reason, std::string heading) {
  // The page's own load failed: its place is taken by the reconnecting page, the banner goes.
  if (std::exchange(lost_, false)) view_.hideBanner();
  // A try whose page load failed again carries on with the same run and its growing pause.
  if (!failedUrl_) tries_ = 0;
  answeredUrl_.reset();
  failedUrl_ = url;
  host_ = server_.host;
  reason_ = std::move(reason);
  heading_ = std::move(heading);
  lastTry_ = platform_.environment.now();
  crashPage_ = false;
  showReconnectingPage();
  schedule();
}

void Reconnect::showAnswer(const std::string& url, const std::string& text) {
  // What the server answered does not change by waiting: no tries run by themselves.
  stop();
  crashPage_ = false;
  answeredUrl_ = url;
  view_.show(pages::message(
      text, {{"Try again", "retry"}, {"Choose another server\u2026", "choose"}}, channel));
}

bool Reconnect::showsServerAnswer() const {
  return answeredUrl_ && view_.shownPage() == pages::Kind::Message;
}

void Reconnect::studioPageLoaded() {
  stop();
  crashPage_ = false;
}

void Reconnect::stop() {
  failedUrl_.reset();
  answeredUrl_.reset();
  foreignListener_ = false;
  if (std::exchange(lost_, false)) view_.hideBanner();
  scheduled_.reset();
  lastTry_.reset();
  tries_ = 0;
  ++generation_;  // whatever was scheduled or under way no longer counts
}

void Reconnect::schedule() {
  const bool visible = window_ && window_->isVisible();
  const double pause =
      visible ? std::min(longestPause, firstPause * std::pow(2.0, std::min(tries_, 16)))
              : hiddenPause;
  ++tries_;
  scheduled_ = pause;
  const std::uint64_t generation = ++generation_;
  platform_.mainQueue.postAfter(pause, lifetime_.guard([this, generation] {
    if (generation == generation_) tryOnce();
  }));
}

void Reconnect::tryNow() {
  if (reconnecting())
    tryOnce();
  else if (showsServerAnswer())
    loadStudio(*answeredUrl_);
}

void Reconnect::tryOnce() {
  if (!reconnecting()) return;
  scheduled_.reset();
  lastTry_ = platform_.environment.now();
  showLastTry();
  const std::uint64_t generation = ++generation_;
  auto request = SuiteServer::probeRequest(host_, values_.PORT, StudioService::probePath);
  if (!request) {
    schedule();
    return;
  }
  platform_.http.send(
      std::move(*request),
      [toMain = platform_.mainQueue.poster(),
       answer = lifetime_.guard([this, generation](bool up, bool foreign) {
         if (generation != generation_ || !reconnecting()) return;
         if (up && failedUrl_) {
           loadStudio(*failedUrl_);
           return;
         }
         // Under the banner the page is still there: only the banner goes.
         if (up) {
           stop();
           return;
         }
         // Another user's program has taken the port meanwhile: the page says so.
         if (failedUrl_ && foreign != foreignListener_) {
           foreignListener_ = foreign;
           showReconnectingPage();
         }
         schedule();
       })](platform::HttpResult result) mutable {
        const bool up = SuiteServer::answered(result);
        const bool foreign = result.failure == platform::HttpFailure::ForeignListener;
        toMain([answer = std::move(answer), up, foreign]() mutable { answer(up, foreign); });
      });
}

void Reconnect::loadStudio(const std::string& url) {
  // A new load, as at launch, never a reload: a reload of a page the engine lost goes out
  // without the login cookie that is kept for top-level loads.
  view_.loadStudio(url);
}

void Reconnect::showReconnectingPage() {
  view_.show(pages::reconnecting(
      {.reason = foreignListener_ ? pages::foreignListenerText(values_.PORT) : reason_,
       .server = host_,
       .thisComputer = host_ == "127.0.0.1",
       .lastTry = timeOfDay(lastTry_.value_or(platform_.environment.now())),
       .channel = channel,
       .heading = heading_}));
}

void Reconnect::showLastTry() {
  if (!lastTry_) return;
  const nlohmann::json text = pages::lastTryText(timeOfDay(*lastTry_));
  view_.updatePage(pages::Kind::Reconnecting,
                   "(function(e){if(e)e.textContent=" + text.dump() + ";})(document.getElementById('" +
                       pages::lastTryElement + "'))");
}

void Reconnect::webProcessDied(const std::optional<std::string>& studioUrl) {
  const double now = platform_.environment.now();
  crashes_ = lastCrash_ && now - *lastCrash_ < crashWindow ? crashes_ + 1 : 1;
  lastCrash_ = now;
  if (studioUrl)
    crashedUrl_ = *studioUrl;
  else if (crashedUrl_.empty() || !view_.onServerInUse(crashedUrl_))
    crashedUrl_ = server_.base;

  if (crashes_ >= crashesBeforeGivingUp) {
    stop();
    crashPage_ = true;
    view_.show(pages::crashed(channel));
    return;
  }
  if (reconnecting()) {
    // The reconnecting page itself was lost: show it again and carry on.
    showReconnectingPage();
    return;
  }
  if (studioUrl)
    loadStudio(*studioUrl);
  else
    view_.reload();  // one of our own pages: the engine shows it again
}

void Reconnect::buttonPressed(const nlohmann::json& body) {
  if (body == "retry") {
    if (reconnecting() || showsServerAnswer()) {
      tryNow();
    } else if (crashPage_) {
      crashPage_ = false;
      crashes_ = 0;
      loadStudio(crashedUrl_);
    }
  } else if (body == "choose") {
    stop();
    crashPage_ = false;
    flow_.askForServer();
  }
}

}  // namespace mw
