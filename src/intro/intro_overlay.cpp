#include <algorithm>

#include "intro/intro_overlay.h"

namespace mw {

namespace {
constexpr double kDeadlineSeconds = 25.0;
constexpr double kFadeSeconds = 0.45;

// The card the intro page opens with (resources/bundle/intro.html: keep the two in step). The
// platform paints it in the overlay until the page's own first frame is on screen, so the
// card is there from the window's first frame, while the web content process is starting.
platform::PagePicture openingCard() {
  return {platform::PagePicture::Look::IntroCard, "Marlwick", "Studio", "Finding your Studio"};
}
}  // namespace

bool IntroOverlay::introOn() const {
  return platform_.defaults.boolForKey("showIntro").value_or(true);
}

void IntroOverlay::startIntro(platform::ContainerView& view) {
  const auto page = platform_.bundle.resource("intro", "html");
  if (!page) return;
  auto overlay = platform_.views.makeWebView(
      platform::WebViewOptions{.persistentDataStore = false, .relatedTo = studio_});
  overlay->addScriptMessageHandler(*this, "mw");
  overlay->setDrawsBackground(false);
  overlay->showPictureUntilFirstFrame(openingCard());
  overlay->setNavigationDelegate(this);
  view.addFillingSubview(*overlay);
  container_ = &view;
  intro_ = std::move(overlay);
  intro_->loadFileURL(*page, page->parent_path());
  // Not tied to this overlay and never cancelled: it ends whatever overlay shows by then.
  platform_.mainQueue.postAfter(kDeadlineSeconds, lifetime_.guard([this] { endIntro(); }));
}

void IntroOverlay::endIntro() {
  if (!intro_) return;
  // Taken out first, so a second call, the deadline or a replay sees no overlay from now on.
  std::unique_ptr<platform::WebView> overlay = std::move(intro_);
  platform::WebView* fading = overlay.get();
  fadingIntros_.push_back(std::move(overlay));
  fading->animateAlpha(0.0, kFadeSeconds, lifetime_.guard([this, fading] { remove(fading); }));
}

void IntroOverlay::remove(platform::WebView* overlay) {
  const auto it = std::find_if(fadingIntros_.begin(), fadingIntros_.end(),
                               [overlay](const auto& v) { return v.get() == overlay; });
  if (it == fadingIntros_.end()) return;  // already gone
  overlay->removeScriptMessageHandler("mw");
  if (container_) container_->removeSubview(*overlay);
  fadingIntros_.erase(it);
  // However the intro ended, a sound that has finished is not needed until the next one.
  introSound_.release();
}

void IntroOverlay::webContentProcessDidTerminate(platform::WebView& view) {
  if (&view == intro_.get()) fadingIntros_.push_back(std::move(intro_));
  remove(&view);
}

void IntroOverlay::replayIntro(platform::Window* window) {
  if (intro_) return;
  if (!window) return;
  platform::ContainerView* content = window->contentView();
  if (!content) return;
  window->makeKeyAndOrderFront();
  platform_.application.activateIgnoringOtherApps();
  startIntro(*content);
}

void IntroOverlay::toggleIntro(platform::MenuItemHandle& item) {
  platform_.defaults.setBool("showIntro", !introOn());
  item.setState(introOn());
}

void IntroOverlay::toggleIntroSound(platform::MenuItemHandle& item) {
  introSound_.setEnabled(!introSound_.enabled());
  item.setState(introSound_.enabled());
}

void IntroOverlay::serverChosen() {
  introReady_ = true;
  if (intro_) intro_->evaluateJavaScript(readinessScript);
}

platform::NavigationDecision IntroOverlay::decidePolicy(platform::WebView&,
                                                        const platform::NavigationAction&) {
  // The intro page may go wherever it likes; only the main web view is filtered.
  return platform::NavigationDecision::Allow;
}

void IntroOverlay::didFinishNavigation(platform::WebView& view) {
  // A page that finishes loading after the server was chosen is told now.
  if (&view != intro_.get() || !introReady_) return;
  intro_->evaluateJavaScript(readinessScript);
}

void IntroOverlay::didReceiveScriptMessage(platform::WebView&,
                                           const platform::ScriptMessage& message) {
  if (message.body == "start") introSound_.play();
  if (message.body == "finished") {
    introSound_.fadeOut(0.5);
    endIntro();
  }
}

}  // namespace mw
