#include "app/app_delegate.h"

namespace mw {

namespace {
constexpr double kDeadlineSeconds = 25.0;
constexpr double kFadeSeconds = 0.45;
}  // namespace

bool AppDelegate::introOn() const {
  return platform_.defaults.boolForKey("showIntro").value_or(true);
}

void AppDelegate::startIntro(platform::ContainerView& view) {
  const auto page = platform_.bundle.resource("intro", "html");
  if (!page) return;
  auto overlay = platform_.views.makeWebView(
      platform::WebViewOptions{.persistentDataStore = false, .relatedTo = web_.get()});
  overlay->addScriptMessageHandler(*this, "mw");
  overlay->setDrawsBackground(false);
  overlay->setNavigationDelegate(this);
  view.addFillingSubview(*overlay);
  intro_ = std::move(overlay);
  intro_->loadFileURL(*page, page->parent_path());
  // Not tied to this overlay and never cancelled: it ends whatever overlay shows by then.
  postToMainAfter(kDeadlineSeconds, [](AppDelegate& self) { self.endIntro(); });
}

void AppDelegate::endIntro() {
  if (!intro_) return;
  // Taken out first, so a second call, the deadline or a replay sees no overlay from now on.
  std::unique_ptr<platform::WebView> overlay = std::move(intro_);
  platform::WebView* fading = overlay.get();
  fadingIntros_.push_back(std::move(overlay));
  std::weak_ptr<AppDelegate> weak = weak_from_this();
  fading->animateAlpha(0.0, kFadeSeconds, [weak, fading] {
    auto self = weak.lock();
    if (!self) return;
    fading->removeScriptMessageHandler("mw");
    if (self->container_) self->container_->removeSubview(*fading);
    std::erase_if(self->fadingIntros_, [fading](const auto& v) { return v.get() == fading; });
  });
}

void AppDelegate::replayIntro() {
  if (intro_) return;
  if (!window_) return;
  platform::ContainerView* content = window_->contentView();
  if (!content) return;
  window_->makeKeyAndOrderFront();
  platform_.application.activateIgnoringOtherApps();
  startIntro(*content);
}

void AppDelegate::toggleIntro(platform::MenuItemHandle& item) {
  platform_.defaults.setBool("showIntro", !introOn());
  item.setState(introOn());
}

void AppDelegate::toggleIntroSound(platform::MenuItemHandle& item) {
  introSound_.setEnabled(!introSound_.enabled());
  item.setState(introSound_.enabled());
}

}  // namespace mw
