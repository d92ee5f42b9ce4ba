#include "app/main_view.h"

#include <cstdio>
#include <utility>

#include "common/url.h"
#include "web/navigation_policy.h"
#include "web/panels.h"

namespace mw {

namespace {

constexpr double kContentWidth = 1480;
constexpr double kContentHeight = 940;
constexpr double kStudioTimeoutSeconds = 60.0;
constexpr double kMinute = 60.0;

// The schemes the desktop is asked to open for a page: web pages and mail. Anything else
// (files, shares, remote shells, custom handlers) would let a page start programs.
bool schemeMayLeave(const std::string& scheme) {
  return scheme == "http" || scheme == "https" || scheme == "mailto";
}

}  // namespace

MainView::MainView(platform::Platform& platform, const ProgramValues& values)
    : platform_(platform), port_(values.PORT), server_(values.startingServer()) {}

MainView::~MainView() {
  // The session goes before the view whose cookie store it observes.
  suiteSession_.reset();
  if (web_) {
    web_->setNavigationDelegate(nullptr);
    web_->setUIDelegate(nullptr);
    for (const auto& [name, handler] : channels_) web_->removeScriptMessageHandler(name);
  }
}

void MainView::build() {
  if (web_) return;
  web_ = platform_.views.makeWebView(platform::WebViewOptions{.persistentDataStore = true});
  suiteSession_ = std::make_unique<SuiteSession>(web_->cookieStore(), platform_.environment);
  web_->addUserScript(pages::pageScript(), platform::ScriptWorld::Program);
  web_->addUserScript(panels::foreignFramePanels(), platform::ScriptWorld::Page,
                      platform::ScriptInjection::EveryFrameFirst);
  for (const auto& [name, handler] : channels_)
    web_->addScriptMessageHandler(*this, name, platform::ScriptWorld::Program);
  web_->setUIDelegate(this);
  web_->setNavigationDelegate(this);
  web_->setAllowsBackForwardNavigationGestures(false);
  // The window's colour, as the container beneath it, from its first frame on: no white or
  // dark frame before the starting page's own.
  web_->setBackgroundToWindowColor();

  container_ = platform_.views.makeContainerView(kContentWidth, kContentHeight);
  container_->paintLayerWithWindowBackground();
  container_->addFillingSubview(*web_);
  // The starting page is on screen from the window's first frame, while the web content
  // process is still starting.
  web_->showPictureUntilFirstFrame(pages::startingPicture());
  show(pages::starting());
}

void MainView::addChannel(const std::string& name, ChannelHandler handler) {
  const bool known = channels_.count(name) > 0;
  channels_[name] = std::move(handler);
  if (web_ && !known) web_->addScriptMessageHandler(*this, name, platform::ScriptWorld::Program);
}

bool MainView::onServerInUse(const std::optional<std::string>& url) const {
  if (!url) return false;
  const auto parsed = parseUrl(*url);
  return parsed && parsed->host && sameHost(*parsed->host, server_.host);
}

bool MainView::showsServerInUse() const { return web_ && onServerInUse(web_->url()); }

void MainView::show(const pages::Page& page) {
  if (!web_) return;
  shown_ = page;
  web_->loadHTMLString(page.html);
}

std::optional<pages::Kind> MainView::shownPage() const {
  // A page of ours has no address of its own; once the view is elsewhere it is not showing.
  if (!web_ || !shown_) return std::nullopt;
  const auto url = web_->url();
  if (url && *url != "about:blank") return std::nullopt;
  return shown_->kind;
}

void MainView::updatePage(pages::Kind kind, const std::string& script) {
  if (shownPage() == kind) web_->evaluateJavaScript(script, platform::ScriptWorld::Program);
}

void MainView::adoptLogin(const std::string& host, std::function<void()> done) {
  if (!suiteSession_) {
    done();
    return;
  }
  suiteSession_->setHost(host);
  suiteSession_->adopt(lifetime_.guard([done = std::move(done)](bool) { done(); }));
}

void MainView::loadStudio(const std::string& url) {
  // Only pages of the server in use are loaded on the program's behalf.
  if (!web_ || !onServerInUse(url) || refusedForeignListener()) return;
  shown_.reset();
  web_->loadRequest(url, platform::CachePolicy::UseProtocolCachePolicy, kStudioTimeoutSeconds);
}

bool MainView::refusedForeignListener() {
  // The engine connects by itself, past the URL loader's check of who listens; a loopback
  // port that another user's program holds gets neither a page request nor the login.
  if (!platform_.environment.loopbackPortHeldByOtherUser(server_.host, static_cast<int>(port_)))
    return false;
  show(pages::message(pages::foreignListenerText(port_)));
  return true;
}

void MainView::reload() {
  if (!web_ || (showsServerInUse() && refusedForeignListener())) return;
  web_->reload();
}

void MainView::reloadFromOrigin() {
  if (!web_ || (showsServerInUse() && refusedForeignListener())) return;
  web_->reloadFromOrigin();
}

void MainView::activated() {
  // Only while the window shows the server in use: our own pages have no server to sign in to.
  if (!suiteSession_ || !showsServerInUse()) return;
  suiteSession_->adopt(lifetime_.guard([this](bool installed) {
    if (installed) reload();
  }));
}

void MainView::showBanner(const platform::Banner& banner) {
  if (container_) container_->showBanner(banner);
}

void MainView::hideBanner() {
  if (container_) container_->hideBanner();
}

void MainView::willTerminate() {
  if (suiteSession_) suiteSession_->flush();
}

platform::NavigationDecision MainView::decidePolicy(platform::WebView&,
                                                    const platform::NavigationAction& action) {
  if (mw::decidePolicy(action.url, onServerInUse(action.url)) == NavigationPolicy::Allow)
    return platform::NavigationDecision::Allow;
  // The window stays. A server that sends the window on to another site by itself does not
  // open the browser either: only what the user asked for leaves. Should the redirect be the
  // main frame's, its load fails next, and the page that stands in for it names the target.
  if (action.redirect)
    refusedRedirect_ = *action.url;
  else
    openExternally(*action.url, action.userGesture);
  return platform::NavigationDecision::Cancel;
}

platform::WebView* MainView::createWebView(platform::WebView&,
                                           const platform::NavigationAction& action) {
  // No window of our own is ever made for a page: what it wanted to open goes to the
  // desktop's default handler, and the page stays where it is.
  if (action.url) openExternally(*action.url, action.userGesture);
  return nullptr;
}

void MainView::openExternally(const std::string& url, bool userGesture) {
  const auto parsed = parseUrl(url);
  if (!parsed || !schemeMayLeave(parsed->scheme)) {
    std::fprintf(stderr, "marlwick-studio: a page asked to open a %s link; only web and mail "
                         "links are opened\n",
                 parsed ? parsed->scheme.c_str() : "malformed");
    return;
  }
  if (!userGesture) {
    std::fprintf(stderr, "marlwick-studio: a page tried to open %s by itself; not opened\n",
                 parsed->scheme.c_str());
    return;
  }
  const double now = platform_.environment.now();
  while (!externalOpens_.empty() && now - externalOpens_.front() >= kMinute)
    externalOpens_.pop_front();
  if (externalOpens_.size() >= static_cast<std::size_t>(externalOpensPerMinute)) {
    std::fprintf(stderr, "marlwick-studio: a page opens links too often; not opened\n");
    return;
  }
  externalOpens_.push_back(now);
  platform_.workspace.openURL(url);
}

platform::NavigationDecision MainView::decideResponsePolicy(
    platform::WebView&, const platform::NavigationResponse& response) {
  // A page of the server in use that is missing (404) or broken (5xx) is not left on screen
  // for good, with no way back: the watcher shows a page of ours that says so and offers to
  // try again. Other answers, and the pages of other sites, are shown as they are.
  const int status = response.statusCode;
  const bool failed = status == 404 || (status >= 500 && status < 600);
  if (!watcher_ || !failed || !onServerInUse(response.url))
    return platform::NavigationDecision::Allow;
  refusedAnswer_ = response;
  return platform::NavigationDecision::Cancel;
}

void MainView::didFinishNavigation(platform::WebView&) {
  // Whatever a frame's load turned away, the main frame's load went through.
  refusedRedirect_.reset();
  refusedAnswer_.reset();
  if (!showsServerInUse()) return;
  shown_.reset();
  if (watcher_) watcher_->studioPageLoaded();
}

bool MainView::didFailNavigation(platform::WebView&, const platform::NavigationError& error) {
  platform::NavigationError failure = error;
  if (failure.firstUrl.empty()) failure.firstUrl = failure.url;
  // A load this view stopped itself fails as cancelled; the watcher hears the real reason.
  const auto redirect = std::exchange(refusedRedirect_, std::nullopt);
  const auto answer = std::exchange(refusedAnswer_, std::nullopt);
  if (failure.reason == platform::LoadFailure::Cancelled) {
    if (answer && answer->url == failure.url) {
      failure.reason = platform::LoadFailure::HttpError;
      failure.httpStatus = answer->statusCode;
    } else if (redirect && *redirect == failure.url) {
      failure.reason = platform::LoadFailure::RedirectedAway;
    }
  }
  if (!watcher_ || !(onServerInUse(failure.url) || onServerInUse(failure.firstUrl))) return false;
  return watcher_->studioLoadFailed(failure);
}

void MainView::webContentProcessDidTerminate(platform::WebView&) {
  if (!watcher_ || !web_) return;
  const auto url = web_->url();
  watcher_->webProcessDied(onServerInUse(url) ? url : std::nullopt);
}

bool MainView::decideDownload(platform::WebView&, const std::string& url) {
  // Nothing a page offers is saved: the Studio's exports have a folder of their own, and a
  // page from another computer must not drop files into the home.
  const auto parsed = parseUrl(url);
  std::fprintf(stderr, "marlwick-studio: a page offered a download (%s); nothing was saved\n",
               parsed && parsed->host ? parsed->host->c_str() : "no host");
  return false;
}

void MainView::didReceiveScriptMessage(platform::WebView&, const platform::ScriptMessage& message) {
  // Only the page that owns the channel, and only while it shows.
  if (!shownPage() || shown_->channel != message.name) return;
  auto it = channels_.find(message.name);
  if (it != channels_.end()) it->second(message.body);
}

void MainView::runAlertPanel(platform::WebView&, const std::string& message,
                             std::function<void()> done) {
  panels::runAlert(platform_.alerts, message, std::move(done));
}

void MainView::runConfirmPanel(platform::WebView&, const std::string& message,
                               std::function<void(bool)> done) {
  panels::runConfirm(platform_.alerts, message, std::move(done));
}

}  // namespace mw
