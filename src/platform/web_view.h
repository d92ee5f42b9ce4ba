#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/cookie_store.h"
#include "platform/view.h"

namespace mw::platform {

class WebView;

struct NavigationAction {
  std::optional<std::string> url;  // the request's URL, when it has one
  bool userGesture = false;        // started by the user (a click, a key), not by a script
  bool redirect = false;           // the server sent the page on to this URL
};

enum class NavigationDecision { Cancel = 0, Allow = 1 };

// Why a main-frame load failed, as far as the program tells causes apart.
enum class LoadFailure {
  Refused,           // nothing listens at the server's address
  Reset,             // the connection broke off
  HostNotFound,      // the name does not resolve
  TimedOut,          // no answer in time, including the page load's own time-out
  NoNetwork,         // no route to the server
  Cancelled,         // stopped on purpose: a new load, or a navigation the policy turned away
  TooManyRedirects,  // the server kept sending the page on, past the engine's limit
  Other,             // anything else the engine reports (a bad certificate, a content error)
  // Told by the view's owner rather than the engine, for loads its own decisions stopped:
  HttpError,       // the server answered with an error status, and the answer was not shown
  RedirectedAway,  // the server sent the page on to an address the view does not follow
};

struct NavigationError {
  std::string url;  // the address that failed to load: the last one, after any redirects
  LoadFailure reason = LoadFailure::Other;
  std::string description;  // the engine's own words, for logs
  std::string firstUrl;     // the address the load began with; empty when it is `url`
  int httpStatus = 0;       // with HttpError: the status the server answered with
};

// The server's answer to a main-frame load, before the page is shown.
struct NavigationResponse {
  std::string url;
  int statusCode = 0;  // the HTTP status; 0 for an address that is not fetched over HTTP
};

class NavigationDelegate {
 public:
  virtual ~NavigationDelegate() = default;
  // Decides synchronously, once per navigation.
  virtual NavigationDecision decidePolicy(WebView& view, const NavigationAction& action) = 0;
  virtual void didFinishNavigation(WebView& view) = 0;
  // The main frame's page has answered and is about to be shown. Cancel: it is not shown, and
  // its load ends as failed (Cancelled), told to didFailNavigation.
  virtual NavigationDecision decideResponsePolicy(WebView& /*view*/,
                                                  const NavigationResponse& /*response*/) {
    return NavigationDecision::Allow;
  }
  // A main-frame load failed. Returns true when the delegate shows something of its own; the
  // engine then shows no error page.
  virtual bool didFailNavigation(WebView& /*view*/, const NavigationError& /*error*/) {
    return false;
  }
  // The process that ran the view's pages has gone (crashed, killed, out of memory); the view
  // shows nothing until it loads again.
  virtual void webContentProcessDidTerminate(WebView& /*view*/) {}
  // A page, or a frame in it, wants to save what `url` answered as a file. Returns whether it
  // may; nothing is saved otherwise.
  virtual bool decideDownload(WebView& /*view*/, const std::string& /*url*/) { return false; }
};

class UIDelegate {
 public:
  virtual ~UIDelegate() = default;
  // A page asks for a new window. Returning nothing creates none.
  virtual WebView* createWebView(WebView& view, const NavigationAction& action) = 0;
  virtual void runAlertPanel(WebView& view, const std::string& message,
                             std::function<void()> done) = 0;
  virtual void runConfirmPanel(WebView& view, const std::string& message,
                               std::function<void(bool)> done) = 0;
};

struct ScriptMessage {
  std::string name;
  nlohmann::json body;  // the posted value as JSON; null for values JSON cannot carry
};

class ScriptMessageHandler {
 public:
  virtual ~ScriptMessageHandler() = default;
  virtual void didReceiveScriptMessage(WebView& view, const ScriptMessage& message) = 0;
};

enum class CachePolicy { UseProtocolCachePolicy = 0 };

// Where a script runs, or a channel is visible. The page's own scripts run in the page world;
// the program's scripts for its own pages run in a world of their own, which the pages'
// scripts cannot see into, so a channel registered there can be posted to only by them.
enum class ScriptWorld { Page, Program };

// Where and when a user script runs: in the top-level document once it has been parsed, or
// in every frame's document before any of its own scripts.
enum class ScriptInjection { TopFrameWhenParsed, EveryFrameFirst };

// A still picture of a page's first frame, which a web view can show in the page's place
// until that frame is on screen: a web content process takes a moment to start and paint,
// and the program's first pages are known in advance. The platform paints each look as the
// page it stands for paints itself.
struct PagePicture {
  enum class Look {
    IntroCard,     // the intro's card: the name large, a small spaced line, a status line
    StartingPage,  // the starting page: a quiet line, and a smaller one under it
  };
  Look look = Look::IntroCard;
  std::string title;     // the name, or the starting page's first line
  std::string subtitle;  // the small spaced line under the card's name
  std::string status;    // the card's status line, or the starting page's second line
  bool operator==(const PagePicture&) const = default;
};

struct WebViewOptions {
  // The main web view keeps cookies and website data on disk across runs; the overlay
  // has a user content manager of its own.
  bool persistentDataStore = false;
  // A view shown beside this one shares its web content process instead of starting one of
  // its own; it keeps its own script channels. Must outlive the new view's first load.
  WebView* relatedTo = nullptr;
};

class WebView : public View {
 public:
  virtual CookieStore& cookieStore() = 0;

  virtual void addScriptMessageHandler(ScriptMessageHandler& handler, const std::string& name,
                                       ScriptWorld world = ScriptWorld::Page) = 0;
  // A script run in every document the view shows, as `injection` says.
  virtual void addUserScript(const std::string& source, ScriptWorld world,
                             ScriptInjection injection = ScriptInjection::TopFrameWhenParsed) = 0;
  virtual void removeScriptMessageHandler(const std::string& name) = 0;
  virtual void setNavigationDelegate(NavigationDelegate* delegate) = 0;
  virtual void setUIDelegate(UIDelegate* delegate) = 0;
  virtual void setAllowsBackForwardNavigationGestures(bool allow) = 0;
  virtual void setDrawsBackground(bool draws) = 0;
  // Paints the system window colour wherever its page paints no background of its own,
  // following the desktop's light or dark style, instead of the engine's white.
  virtual void setBackgroundToWindowColor() = 0;
  // Until its page's first frame is on screen the view shows `picture` where it would
  // otherwise show nothing; the page's first frame replaces it.
  virtual void showPictureUntilFirstFrame(const PagePicture& picture) = 0;

  virtual void loadHTMLString(const std::string& html) = 0;  // no base URL
  virtual void loadRequest(const std::string& url, CachePolicy policy, double timeoutSeconds) = 0;
  virtual void loadFileURL(const std::filesystem::path& file,
                           const std::filesystem::path& readAccess) = 0;
  virtual void reload() = 0;
  virtual void reloadFromOrigin() = 0;
  virtual std::optional<std::string> url() const = 0;
  // Runs a script in the page shown; its result and errors are ignored.
  virtual void evaluateJavaScript(const std::string& script,
                                  ScriptWorld world = ScriptWorld::Page) = 0;
};

}  // namespace mw::platform
