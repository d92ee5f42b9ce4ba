#pragma once

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "common/lifetime.h"
#include "common/program_values.h"
#include "platform/platform.h"
#include "session/suite_session.h"
#include "web/pages.h"

namespace mw {

// The window's main web view and everything that is per view: its container, the suite
// session bound to its cookie store, its navigation and panel delegates, and its channels.
// It is the only one that loads into the view, so it always knows what the view shows: one
// of the program's own pages, or a page of the server in use.
//
// Every page it shows may come from another computer over plain HTTP, so the view's content
// is never trusted: a channel of ours is visible only in the program's own script world and
// is acted on only while the page that owns it is showing; navigations that leave the
// Studio go to the desktop only when the user asked for them.
class MainView : public platform::NavigationDelegate,
                 public platform::UIDelegate,
                 public platform::ScriptMessageHandler {
 public:
  // Hears how the Studio's page fares: the part that stays with it when it goes away.
  class LoadWatcher {
   public:
    virtual ~LoadWatcher() = default;
    // A main-frame load of a page of the server in use failed: for a transport reason, or
    // because the view did not show what the server answered (an error status, a redirect
    // away from the server, a circle of redirects). Returns true when the watcher shows a
    // page of its own in its place.
    virtual bool studioLoadFailed(const platform::NavigationError& error) = 0;
    // A page of the server in use has finished loading.
    virtual void studioPageLoaded() = 0;
    // The view's web process has gone; `studioUrl` is the Studio page it showed, if any.
    virtual void webProcessDied(const std::optional<std::string>& studioUrl) = 0;
  };

  using ChannelHandler = std::function<void(const nlohmann::json& body)>;

  // Links a page asks to open outside leave at most this many times a minute.
  static constexpr int externalOpensPerMinute = 5;

  MainView(platform::Platform& platform, const ProgramValues& values);
  ~MainView() override;
  MainView(const MainView&) = delete;
  MainView& operator=(const MainView&) = delete;

  // Makes the web view, its container and the suite session, and shows the starting page.
  void build();
  bool built() const { return web_ != nullptr; }
  platform::WebView& web() { return *web_; }
  platform::ContainerView& container() { return *container_; }
  SuiteSession& suiteSession() { return *suiteSession_; }
  void setLoadWatcher(LoadWatcher* watcher) { watcher_ = watcher; }

  // The channel `name` of the program's pages: `handler` gets what a page of ours posts on
  // it, while a page naming that channel is showing; nothing else reaches it.
  void addChannel(const std::string& name, ChannelHandler handler);

  // The server in use, as the connection flow announces it.
  void serverChosen(const ServerInUse& server) { server_ = server; }
  const ServerInUse& server() const { return server_; }
  // Whether an address is a page of the server in use: the one place that decides it.
  bool onServerInUse(const std::optional<std::string>& url) const;
  bool showsServerInUse() const;

  // What the view shows. Only these load into it.
  void show(const pages::Page& page);
  // The page of ours that is showing, if one is.
  std::optional<pages::Kind> shownPage() const;
  // Runs a script of ours in the page of ours that is showing, if it is of that kind.
  void updatePage(pages::Kind kind, const std::string& script);
  // Copies the suite's login into the store for `host`, then calls `done`.
  void adoptLogin(const std::string& host, std::function<void()> done);
  // Loads a page of the server in use afresh: a new load, never a reload.
  void loadStudio(const std::string& url);
  void reload();
  void reloadFromOrigin();
  // A banner over the page, which keeps showing under it.
  void showBanner(const platform::Banner& banner);
  void hideBanner();
  // The program became active: the suite's login may have changed meanwhile.
  void activated();
  // The program is ending: a login that could not be shared yet gets its last try.
  void willTerminate();

  // The view's delegate roles.
  platform::NavigationDecision decidePolicy(platform::WebView& view,
                                            const platform::NavigationAction& action) override;
  platform::WebView* createWebView(platform::WebView& view,
                                   const platform::NavigationAction& action) override;
  void didFinishNavigation(platform::WebView& view) override;
  platform::NavigationDecision decideResponsePolicy(
      platform::WebView& view, const platform::NavigationResponse& response) override;
  bool didFailNavigation(platform::WebView& view, const platform::NavigationError& error) override;
  void webContentProcessDidTerminate(platform::WebView& view) override;
  bool decideDownload(platform::WebView& view, const std::string& url) override;
  void didReceiveScriptMessage(platform::WebView& view,
                               const platform::ScriptMessage& message) override;
  void runAlertPanel(platform::WebView& view, const std::string& message,
                     std::function<void()> done) override;
  void runConfirmPanel(platform::WebView& view, const std::string& message,
                       std::function<void(bool)> done) override;

 private:
  // Whether the server in use is this computer's and another user's program holds its port:
  // the engine would then send that program the page request and the login it carries. The
  // message that says so is shown instead.
  bool refusedForeignListener();
  // Hands a URL to the desktop when the user asked for it and the scheme is one the desktop
  // may open; says why on standard error otherwise.
  void openExternally(const std::string& url, bool userGesture);

  platform::Platform& platform_;
  const std::int64_t port_;
  ServerInUse server_;
  std::unique_ptr<platform::WebView> web_;
  std::unique_ptr<platform::ContainerView> container_;
  // Last of the view's objects, so it goes first: it observes the view's cookie store.
  std::unique_ptr<SuiteSession> suiteSession_;
  LoadWatcher* watcher_ = nullptr;
  std::map<std::string, ChannelHandler> channels_;
  // The page of ours last loaded, while the view shows it.
  std::optional<pages::Page> shown_;
  // What the view turned away of a load under way, so that its failure can say why: a
  // redirect away from the server, or the server's error answer.
  std::optional<std::string> refusedRedirect_;
  std::optional<platform::NavigationResponse> refusedAnswer_;
  // When links were last opened outside, for the rate limit.
  std::deque<double> externalOpens_;
  Lifetime lifetime_;
};

}  // namespace mw
