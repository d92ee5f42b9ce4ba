#include "app/app_delegate.h"

namespace mw {

namespace {

constexpr double kContentWidth = 1480;
constexpr double kContentHeight = 940;

// The first content of the main web view, shown until a server is chosen.
constexpr const char* kStartingPage =
    "<body style='font:15px -apple-system;background:Canvas;color:GrayText;display:flex;"
    "align-items:center;justify-content:center;height:90vh'>Marlwick Studio<br><span "
    "style='font-size:12px'>&nbsp;Starting\u2026</span></body>";

}  // namespace

void AppDelegate::buildWindow() {
  web_ = platform_.views.makeWebView(platform::WebViewOptions{.persistentDataStore = true});
  suiteSession_ = std::make_unique<SuiteSession>(web_->cookieStore(), platform_.environment);
  poller_.setCookieStore(&web_->cookieStore());
  connection_.attach(*web_, *suiteSession_);
  web_->addScriptMessageHandler(*this, "mwserver");
  reconnect_.attach(*web_);
  web_->setUIDelegate(this);
  web_->setNavigationDelegate(this);
  web_->setAllowsBackForwardNavigationGestures(false);

  window_ = platform_.views.makeWindow(kContentWidth, kContentHeight);
  platform_.application.setMainWindow(window_.get());
  window_->setTitle("Marlwick Studio");
  window_->setTitlebarAppearsTransparent(true);
  window_->setTitleHidden(true);
  window_->setBackgroundColor({0.086, 0.086, 0.086, 1.0});
  window_->setMinSize(760, 540);
  reconnect_.setWindow(window_.get());

  container_ = platform_.views.makeContainerView(kContentWidth, kContentHeight);
  container_->paintLayerWithWindowBackground();
  container_->addFillingSubview(*web_);
  window_->setContentView(*container_);

  intro_.setStudioView(web_.get());
  if (intro_.introOn()) intro_.startIntro(*container_);

  // Centred first, so that a frame saved by an earlier run replaces the centred one.
  window_->center();
  window_->setFrameAutosaveName("MarlwickStudioMain");
  window_->setReleasedWhenClosed(false);

  web_->loadHTMLString(kStartingPage);
  window_->makeKeyAndOrderFront();
  platform_.application.activateIgnoringOtherApps();
}

}  // namespace mw
