/*
 * Handles the main web view's callbacks for the app delegate. A server name sent from a generated
 * page is cleaned, saved when clean accepts it, and a connection starts behind a connecting page.
 * Finished or failed navigations and the end of the web content process go to reconnect_. The
 * page's alert and confirm become modal panels.
 */
#include "app/app_delegate.h"
#include "common/url.h"
#include "server/suite_server.h"

namespace mw {

namespace {

constexpr const char* kConnectingPage =
    "<body style='font:15px -apple-system;color:#525252;display:flex;align-items:center;"
    "justify-content:center;height:90vh'>Connecting\u2026</body>";

}  // namespace

void AppDelegate::didReceiveScriptMessage(platform::WebView& /*view*/,
                                          const platform::ScriptMessage& message) {
  // The main view carries one channel: the generated pages' "mwserver".
  if (message.name != "mwserver") return;
  // A body that is not a string counts as an empty entry, so clean still decides the outcome and
  // the message is not dropped.
  const std::string typed = message.body.is_string() ? message.body.get<std::string>() : "";
  const std::optional<std::string> host = SuiteServer::clean(typed);
  if (host) SuiteServer::save(platform_.environment, *host);
  if (web_) web_->loadHTMLString(kConnectingPage);
  // connect runs with whatever clean gave, nullopt included; only an accepted host is saved.
  connection_.connect(host);
}

void AppDelegate::didFinishNavigation(platform::WebView& /*view*/) {
  if (!web_) return;
  const auto url = web_->url();
  const auto host = url ? parseUrl(*url) : std::nullopt;
  const auto server = parseUrl(values_.BASE);
  // Only a page from the same host as values_.BASE counts as the Studio page. No URL, or a URL or
  // BASE without a host, tells reconnect_ nothing.
  if (host && host->host && server && server->host && sameHost(*host->host, *server->host))
    reconnect_.studioPageLoaded();
}

bool AppDelegate::didFailNavigation(platform::WebView& /*view*/,
                                    const platform::NavigationError& error) {
  // reconnect_ decides whether the failure was handled, and its answer is returned as is.
  return reconnect_.loadFailed(error);
}

void AppDelegate::webContentProcessDidTerminate(platform::WebView& /*view*/) {
  reconnect_.webContentProcessDidTerminate();
}

void AppDelegate::runAlertPanel(platform::WebView& /*view*/, const std::string& message,
                                std::function<void()> done) {
  platform_.alerts.runModal({.messageText = message});
  done();
}

void AppDelegate::runConfirmPanel(platform::WebView& /*view*/, const std::string& message,
                                  std::function<void(bool)> done) {
  const int answer = platform_.alerts.runModal({.messageText = message, .buttons = {"OK", "Cancel"}});
  // True only when the first button, OK, closed the panel; Cancel or any other return gives false.
  done(answer == platform::firstButtonReturn);
}

}  // namespace mw
