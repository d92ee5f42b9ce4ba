#include "app/reconnect.h"

#include <algorithm>
#include <cmath>
#include <ctime>

#include "common/text.h"
#include "common/url.h"
#include "server/suite_server.h"
#include "service/studio_service.h"

namespace mw {

namespace {

using platform::LoadFailure;

// Our pages look like the message page: the system's own colours and type.
constexpr const char* kPageStart =
    "<body style='font:15px -apple-system,sans-serif;background:Canvas;color:CanvasText;"
    "padding:40px;line-height:1.5'>\n";
constexpr const char* kPageEnd = "</body>";
constexpr const char* kButtonStyle =
    "font:inherit;height:36px;padding:0 16px;margin:16px 8px 0 0;cursor:pointer";

std::string button(const std::string& label, const std::string& message) {
  return std::string("<button style='") + kButtonStyle +
         "' onclick=\"window.webkit.messageHandlers." + Reconnect::channel + ".postMessage('" +
         message + "')\">" + label + "</button>";
}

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

bool isTransportFailure(LoadFailure reason) {
  return reason == LoadFailure::Refused || reason == LoadFailure::Reset ||
         reason == LoadFailure::HostNotFound || reason == LoadFailure::TimedOut ||
         reason == LoadFailure::NoNetwork;
}

std::optional<std::string> hostOf(const std::string& url) {
  auto parsed = parseUrl(url);
  return parsed ? parsed->host : std::nullopt;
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

void Reconnect::attach(platform::WebView& web) {
  web_ = &web;
  web.addScriptMessageHandler(*this, channel);
}

bool Reconnect::isStudioUrl(const std::string& url) const {
  const auto host = hostOf(url);
  const auto server = hostOf(values_.BASE);
  return host && server && sameHost(*host, *server);
}

bool Reconnect::loadFailed(const platform::NavigationError& error) {
  if (!web_ || !isTransportFailure(error.reason) || !isStudioUrl(error.url)) return false;
  // A try whose page load failed again carries on with the same run and its growing pause.
  if (!failedUrl_) tries_ = 0;
  failedUrl_ = error.url;
  host_ = *hostOf(values_.BASE);
  reason_ = error.reason;
  lastTry_ = platform_.environment.now();
  crashPage_ = false;
  showReconnectingPage();
  schedule();
  return true;
}

void Reconnect::studioPageLoaded() {
  stop();
  crashPage_ = false;
}

void Reconnect::stop() {
  failedUrl_.reset();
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
  if (!failedUrl_) return;
  tryOnce();
}

void Reconnect::tryOnce() {
  if (!failedUrl_) return;
  // The connection flow has chosen another server meanwhile: this run is over.
  const auto server = hostOf(values_.BASE);
  if (!server || !sameHost(*server, host_)) {
    stop();
    return;
  }
  scheduled_.reset();
  lastTry_ = platform_.environment.now();
  showLastTry();
  const std::uint64_t generation = ++generation_;
  // The server this run is about is named in the probe itself, whatever BASE holds by the
  // time the request goes out.
  auto request = SuiteServer::probeRequest(host_, values_.PORT, StudioService::probePath);
  if (!request) {
    schedule();
    return;
  }
  platform_.http.send(
      std::move(*request),
      [toMain = platform_.mainQueue.poster(), answer = lifetime_.guard([this, generation](bool up) {
        if (generation != generation_ || !failedUrl_) return;
        if (up)
          loadStudio(*failedUrl_);
        else
          schedule();
      })](std::optional<platform::HttpResponse> response) mutable {
        const bool up = SuiteServer::answered(response);
        toMain([answer = std::move(answer), up]() mutable { answer(up); });
      });
}

void Reconnect::loadStudio(const std::string& url) {
  // A new load, as at launch, never a reload: a reload of a page the engine lost goes out
  // without the login cookie that is kept for top-level loads.
  if (web_) web_->loadRequest(url, platform::CachePolicy::UseProtocolCachePolicy, 60.0);
}

void Reconnect::showReconnectingPage() {
  const bool local = host_ == "127.0.0.1";
  std::string page = kPageStart;
  page +=
      "<div style='font-size:20px;font-weight:600;margin-bottom:12px'>"
      "Marlwick Studio can't reach the Studio</div>\n";
  page += "<div>" + std::string(reasonText(reason_)) + "</div>\n";
  page += "<div>Server: " + text::escapeMarkupText(host_) + (local ? " (this computer)" : "") +
          "</div>\n";
  page += "<div id='mw-last' style='color:GrayText'>Trying again by itself. Last tried at " +
          timeOfDay(lastTry_.value_or(platform_.environment.now())) + ".</div>\n";
  page += button("Try now", "retry");
  page += button("Choose another server\u2026", "choose");
  page += kPageEnd;
  web_->loadHTMLString(page);
}

void Reconnect::showLastTry() {
  if (!web_ || !lastTry_) return;
  web_->evaluateJavaScript(
      "(function(e){if(e)e.textContent='Trying again by itself. Last tried at " +
      timeOfDay(*lastTry_) + ".';})(document.getElementById('mw-last'))");
}

void Reconnect::webContentProcessDidTerminate() {
  if (!web_) return;
  const double now = platform_.environment.now();
  crashes_ = lastCrash_ && now - *lastCrash_ < crashWindow ? crashes_ + 1 : 1;
  lastCrash_ = now;
  const std::optional<std::string> shown = web_->url();
  if (shown && isStudioUrl(*shown))
    crashedUrl_ = *shown;
  else if (crashedUrl_.empty() || !isStudioUrl(crashedUrl_))
    crashedUrl_ = values_.BASE;

  if (crashes_ >= crashesBeforeGivingUp) {
    stop();
    crashPage_ = true;
    std::string page = kPageStart;
    page +=
        "<div style='font-size:20px;font-weight:600;margin-bottom:12px'>"
        "The Studio page keeps closing</div>\n";
    page +=
        "<div>Its page stopped working several times in a row, so Marlwick Studio has "
        "stopped reopening it.</div>\n";
    page += button("Try again", "retry");
    page += kPageEnd;
    web_->loadHTMLString(page);
    return;
  }
  if (reconnecting()) {
    // The reconnecting page itself was lost: show it again and carry on.
    showReconnectingPage();
    return;
  }
  if (shown && isStudioUrl(*shown))
    loadStudio(*shown);
  else
    web_->reload();  // one of our own pages: the engine shows it again
}

void Reconnect::didReceiveScriptMessage(platform::WebView&,
                                        const platform::ScriptMessage& message) {
  if (message.body == "retry") {
    if (reconnecting()) {
      tryNow();
    } else if (crashPage_) {
      crashPage_ = false;
      crashes_ = 0;
      loadStudio(crashedUrl_);
    }
  } else if (message.body == "choose") {
    stop();
    crashPage_ = false;
    flow_.askForServer();
  }
}

}  // namespace mw
