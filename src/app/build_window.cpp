/*
 * Builds the main view and the window that shows it, hands the poller the view's cookie store,
 * gives the reconnection and intro their window and view, lets any saved frame replace the centred
 * one, and brings the window to the front.
 */
#include "app/app_delegate.h"

namespace mw {

namespace {

constexpr double kContentWidth = 1480;
constexpr double kContentHeight = 940;

}  // namespace

void AppDelegate::buildWindow() {
  mainView_.build();
  // The poller keeps this pointer until the controller's destructor sets it back to null.
  poller_.setCookieStore(&mainView_.web().cookieStore());

  window_ = platform_.views.makeWindow(kContentWidth, kContentHeight);
  platform_.application.setMainWindow(window_.get());
  window_->setTitle("Marlwick Studio");
  window_->setTitlebarAppearsTransparent(true);
  window_->setTitleHidden(true);
  window_->setBackgroundColor({0.086, 0.086, 0.086, 1.0});
  window_->setMinSize(760, 540);
  reconnect_.setWindow(window_.get());
  window_->setContentView(mainView_.container());

  intro_.setStudioView(&mainView_.web());
  if (intro_.introOn()) intro_.startIntro(mainView_.container());

  // Centred first, so that a frame saved by an earlier run replaces the centred one.
  window_->center();
  window_->setFrameAutosaveName("MarlwickStudioMain");
  window_->setReleasedWhenClosed(false);

  window_->makeKeyAndOrderFront();
  platform_.application.activateIgnoringOtherApps();
}

}  // namespace mw
