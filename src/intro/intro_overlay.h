#pragma once

#include <memory>
#include <vector>

#include "common/lifetime.h"
#include "intro/intro_sound.h"
#include "platform/platform.h"

namespace mw {

// The launch animation: the intro page in a see-through web view above the window's content,
// its sound, and its end (the page's own "finished", or a safety deadline). It is the
// overlay's navigation delegate and the handler of the overlay's "mw" channel; the main web
// view never reaches it.
class IntroOverlay : public platform::NavigationDelegate, public platform::ScriptMessageHandler {
 public:
  // Tells the intro page that a server has been chosen; a no-op for a page without mwReady.
  static constexpr const char* readinessScript = "window.mwReady && mwReady()";

  explicit IntroOverlay(platform::Platform& platform)
      : platform_(platform), introSound_(platform) {}
  IntroOverlay(const IntroOverlay&) = delete;
  IntroOverlay& operator=(const IntroOverlay&) = delete;

  // The "showIntro" setting: true when absent or not a Boolean.
  bool introOn() const;
  void startIntro(platform::ContainerView& view);
  void endIntro();
  // Plays the intro again over the window's content, unless one is showing.
  void replayIntro(platform::Window* window);
  void toggleIntro(platform::MenuItemHandle& item);
  void toggleIntroSound(platform::MenuItemHandle& item);

  // A server has been chosen: the page is told now, or as soon as it has loaded.
  void serverChosen();
  bool introReady() const { return introReady_; }

  platform::WebView* view() const { return intro_.get(); }
  // The Studio's web view: overlays are made beside it and share its web content process.
  void setStudioView(platform::WebView* web) { studio_ = web; }
  IntroSound& introSound() { return introSound_; }

  // The overlay's own delegate roles.
  platform::NavigationDecision decidePolicy(platform::WebView& view,
                                            const platform::NavigationAction& action) override;
  void didFinishNavigation(platform::WebView& view) override;
  // The page's web process has gone (it is the Studio's too): the overlay goes at once, with
  // no fade, as a dead overlay would otherwise stand over the recovered Studio and take its
  // clicks until the deadline.
  void webContentProcessDidTerminate(platform::WebView& view) override;
  void didReceiveScriptMessage(platform::WebView& view,
                               const platform::ScriptMessage& message) override;

 private:
  // Takes a fading or showing overlay off the screen and lets it go.
  void remove(platform::WebView* overlay);

  platform::Platform& platform_;
  std::unique_ptr<platform::WebView> intro_;
  bool introReady_ = false;
  IntroSound introSound_;
  // The container the overlays were added to; it outlives them (the window keeps it).
  platform::ContainerView* container_ = nullptr;
  platform::WebView* studio_ = nullptr;  // the controller's; read only when an overlay is made
  // Overlays that are fading out: kept alive until their animation completes.
  std::vector<std::unique_ptr<platform::WebView>> fadingIntros_;
  Lifetime lifetime_;
};

}  // namespace mw
