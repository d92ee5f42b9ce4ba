/*
 * Tests the intro overlay, a transparent web view laid over the main web view, using fake platform
 * parts and a virtual clock. IntroParts builds a window, a content container and the main view,
 * then hands that view to the overlay. It starts the intro only when the setting is on. IntroApp
 * registers the page resource, builds the parts and runs what the build queued, then moves the
 * clock relative to launch. The tests cover the settings toggles, the 25-second deadline, the
 * 0.45-second fade and its teardown order, replays, the exact message words, and when the
 * readiness script is sent.
 */
#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "intro/intro_overlay.h"
#include "support/fake/fake_platform.h"
#include "support/fake/part_rig.h"

namespace mw {
namespace {

using fake::FakeContainerView;
using fake::FakeWebView;

// The path the fake bundle returns for "intro.html". The overlay's file load is checked against it
// and against its folder.
constexpr const char* kPage = "/opt/marlwick/share/intro.html";
// The exact script the overlay should run once a server is chosen and its page has finished
// loading.
constexpr const char* kReadiness = "window.mwReady && mwReady()";

// Records the last state the overlay gave the item. It stays empty until a toggle calls setState,
// so a test can tell "never set" from "set to false".
struct MenuItem : platform::MenuItemHandle {
  void setState(bool on) override { state = on; }
  std::optional<bool> state;
};

// The intro overlay on its own, over a window's content and a main web view made as the
// controller makes them, but with no controller.
struct IntroParts {
  explicit IntroParts(fake::FakePlatform& p) : p(p) {}
  // The container must already hold the main view and be the window's content when startIntro
  // runs, so the overlay is added above the main view in the same container.
  void build() {
    studio = p.views.makeWebView({.persistentDataStore = true});
    win = p.views.makeWindow(1480, 940);
    content = p.views.makeContainerView(1480, 940);
    content->addFillingSubview(*studio);
    win->setContentView(*content);
    // Must come before startIntro: the overlay is made related to this view and reports its loads
    // apart from the overlay's own.
    overlay.setStudioView(studio.get());
    if (overlay.introOn()) overlay.startIntro(*content);
  }
  IntroOverlay& introOverlay() { return overlay; }
  platform::Window* window() { return win.get(); }
  platform::WebView* web() { return studio.get(); }

  fake::FakePlatform& p;
  // Members are built in declaration order, so p is bound before this initializer reads
  // p.platform.
  IntroOverlay overlay{p.platform};
  std::unique_ptr<platform::WebView> studio;
  std::unique_ptr<platform::Window> win;
  std::unique_ptr<platform::ContainerView> content;
};

struct IntroApp : fake::PartRig {
  // Made with the rig, but build waits for launch, so a test can first set defaults and resources.
  std::unique_ptr<IntroParts> app = std::make_unique<IntroParts>(p);

  // Pass false to launch without the page resource, which is how the missing-page tests run.
  void launch(bool withPage = true) {
    if (withPage) p.bundle.resources["intro.html"] = kPage;
    app->build();
    p.queue.runPending();
  }
  // Null while no overlay is shown, since static_cast keeps a null pointer null.
  FakeWebView* overlay() { return static_cast<FakeWebView*>(app->introOverlay().view()); }
  FakeWebView& studioWeb() { return *static_cast<FakeWebView*>(app->web()); }
  void withSound() { p.bundle.resources["intro-sound.m4a"] = "/opt/marlwick/share/intro-sound.m4a"; }

  FakeContainerView& container() {
    return *static_cast<FakeContainerView*>(app->window()->contentView());
  }
  // True while the view is still one of the container's subviews. A fading overlay shows up here
  // even after view() has become null.
  bool covers(const void* view) {
    const auto& subviews = container().subviews;
    return std::any_of(subviews.begin(), subviews.end(),
                       [view](const platform::View* v) { return v == view; });
  }
  // Runs the clock up to `t` seconds after launch.
  void at(double t) { p.queue.advance(t - p.queue.now()); }
};

// The protected base gives each TEST_F body direct use of p, app, launch and at.
class IntroOverlayTest : public testing::Test, protected IntroApp {};

// A stored value that is not a Boolean leaves the default of on. Each toggle writes the opposite
// value and sets the menu item to match.
TEST_F(IntroOverlayTest, ShowIntroSettingDefaultsOnAndToggles) {
  p.defaults.values["showIntro"] = std::string("no");  // not a Boolean: counts as absent
  launch();
  EXPECT_TRUE(app->introOverlay().introOn());
  auto* shown = app->introOverlay().view();
  ASSERT_NE(shown, nullptr);

  MenuItem item;
  app->introOverlay().toggleIntro(item);
  EXPECT_EQ(p.defaults.boolForKey("showIntro"), false);
  EXPECT_EQ(item.state, false);
  EXPECT_FALSE(app->introOverlay().introOn());
  // Takes effect at the next launch only.
  EXPECT_EQ(app->introOverlay().view(), shown);

  app->introOverlay().toggleIntro(item);
  EXPECT_EQ(p.defaults.boolForKey("showIntro"), true);
  EXPECT_EQ(item.state, true);
}

// Sound is on by default too, so the first toggle writes false and the second writes true.
TEST_F(IntroOverlayTest, IntroSoundSettingToggles) {
  launch();
  MenuItem item;
  app->introOverlay().toggleIntroSound(item);
  EXPECT_EQ(p.defaults.boolForKey("introSound"), false);
  EXPECT_EQ(item.state, false);
  app->introOverlay().toggleIntroSound(item);
  EXPECT_EQ(p.defaults.boolForKey("introSound"), true);
  EXPECT_EQ(item.state, true);
}

TEST_F(IntroOverlayTest, NoIntroAtLaunchWhenSwitchedOff) {
  p.defaults.values["showIntro"] = false;
  launch();
  // Only the main view's web view is made, which is why webViewsMade stays at 1.
  EXPECT_EQ(app->introOverlay().view(), nullptr);
  EXPECT_EQ(p.views.webViewsMade, 1);
}

TEST_F(IntroOverlayTest, MissingPageShowsNoOverlayAndArmsNoDeadline) {
  launch(/*withPage=*/false);
  EXPECT_EQ(app->introOverlay().view(), nullptr);
  EXPECT_EQ(p.views.webViewsMade, 1);

  // Had the launch armed a deadline, it would end this replay at 25 s.
  at(10);
  p.bundle.resources["intro.html"] = kPage;
  app->introOverlay().replayIntro(app->window());
  ASSERT_NE(app->introOverlay().view(), nullptr);
  // The replay started at 10 s gets its own 25 s, so it ends at 35 s. These two checks sit just
  // either side of that time.
  at(34.9);
  EXPECT_NE(app->introOverlay().view(), nullptr);
  at(35.1);
  EXPECT_EQ(app->introOverlay().view(), nullptr);
}

TEST_F(IntroOverlayTest, OverlayIsATransparentTopmostViewLoadingThePageFromItsFolder) {
  launch();
  auto* intro = overlay();
  ASSERT_NE(intro, nullptr);
  EXPECT_NE(intro, app->web());
  EXPECT_FALSE(intro->options.persistentDataStore);
  // Made beside the Studio's view, so the engine runs both pages in one process.
  EXPECT_EQ(intro->options.relatedTo, app->web());
  // Only the "mw" channel is opened on the overlay. The "mwserver" channel must not be reachable
  // from the intro page.
  EXPECT_EQ(intro->handlers.count("mw"), 1u);
  EXPECT_EQ(intro->handlers.count("mwserver"), 0u);
  EXPECT_EQ(intro->drawsBackground, false);
  EXPECT_EQ(intro->navigationDelegate, &app->introOverlay());
  EXPECT_EQ(intro->handlers["mw"], &app->introOverlay());
  EXPECT_EQ(intro->uiDelegate, nullptr);
  // Exactly two subviews: the main view at the bottom and the overlay on top.
  ASSERT_EQ(container().subviews.size(), 2u);
  EXPECT_EQ(container().subviews[0], app->web());
  EXPECT_EQ(container().subviews[1], intro);
  ASSERT_TRUE(intro->fileLoad);
  EXPECT_EQ(intro->fileLoad->first, kPage);
  // The second element is the page's own folder, handed over with the file load.
  EXPECT_EQ(intro->fileLoad->second, "/opt/marlwick/share");
  // The page starts loading only once the overlay is in place and can hear the page.
  EXPECT_LT(p.log.find("intro1.addScriptMessageHandler mw"), p.log.find("intro1.loadFileURL"));
  EXPECT_LT(p.log.find("container.addFillingSubview intro1"), p.log.find("intro1.loadFileURL"));
  // Until the page's own first frame, the overlay shows the card the page opens with: it is
  // on screen as soon as the overlay is.
  EXPECT_EQ(intro->picture, (platform::PagePicture{platform::PagePicture::Look::IntroCard,
                                                   "Marlwick", "Studio", "Finding your Studio"}));
  EXPECT_LT(p.log.find("intro1.showPictureUntilFirstFrame"),
            p.log.find("container.addFillingSubview intro1"));
}

// endIntro at 2 s clears view() at once. The fade lasts 0.45 s, so the view is still present at
// 2.44 and gone by 2.46. Only then is the handler removed, and after that the subview.
TEST_F(IntroOverlayTest, EndFadesThenRemovesHandlerAndView) {
  launch();
  const void* intro = overlay();
  at(2);
  app->introOverlay().endIntro();
  EXPECT_EQ(app->introOverlay().view(), nullptr);
  const int fade = p.log.find("intro1.animateAlpha");
  ASSERT_GE(fade, 0);

  at(2.44);
  EXPECT_TRUE(covers(intro));
  EXPECT_FALSE(p.log.has("intro1.removeScriptMessageHandler mw"));

  at(2.46);
  const int unregister = p.log.find("intro1.removeScriptMessageHandler mw");
  const int removal = p.log.find("container.removeSubview intro1");
  EXPECT_LT(fade, unregister);
  EXPECT_LT(unregister, removal);
  EXPECT_FALSE(covers(intro));
  EXPECT_TRUE(covers(app->web()));
}

// Each way of ending twice must still give one fade, one handler removal and one subview removal.
// Running the clock to 40 s lets any leftover deadline or fade fire.
TEST(IntroOverlayEnd, RepeatedEndsFadeOnce) {
  struct Case {
    const char* name;
    void (*end)(IntroApp&);
  };
  const std::vector<Case> cases = {
      {"finished twice",
       [](IntroApp& t) {
         t.overlay()->postMessage("mw", "finished");
         t.app->introOverlay().endIntro();  // the second "finished" finds no overlay to post to
       }},
      {"finished, then the deadline",
       [](IntroApp& t) {
         // "finished" just before the 25 s deadline, which then finds nothing left to end.
         t.at(24.8);
         t.overlay()->postMessage("mw", "finished");
       }},
      {"the deadline, then finished",
       [](IntroApp& t) {
         // The deadline ended the overlay at 25 s, and its fade runs until 25.45 s. The message
         // arrives inside that window, after view() is already null.
         t.at(25.1);
         // A late "finished" from the page that is fading out.
         t.app->introOverlay().didReceiveScriptMessage(*t.app->web(), {"mw", "finished"});
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    IntroApp t;
    t.launch();
    c.end(t);
    t.at(40);
    EXPECT_EQ(t.p.log.count("intro1.animateAlpha"), 1u);
    EXPECT_EQ(t.p.log.count("intro1.removeScriptMessageHandler mw"), 1u);
    EXPECT_EQ(t.p.log.count("container.removeSubview intro1"), 1u);
    EXPECT_EQ(t.app->introOverlay().view(), nullptr);
  }
}

// The deadline is inclusive: at exactly 25.0 s the overlay is already gone.
TEST_F(IntroOverlayTest, DeadlineEndsTheOverlay25SecondsAfterItStarts) {
  launch();
  at(24.9);
  EXPECT_NE(app->introOverlay().view(), nullptr);
  at(25.0);
  EXPECT_EQ(app->introOverlay().view(), nullptr);
  EXPECT_TRUE(p.log.has("intro1.animateAlpha"));
}

// The deadline set at launch is still pending after the replay at 10 s. At 25 s it ends whatever
// overlay is showing, only 15 s into the replay.
TEST_F(IntroOverlayTest, AnEarlierDeadlineEndsAReplayedOverlay) {
  launch();
  at(1);
  app->introOverlay().endIntro();
  at(10);
  app->introOverlay().replayIntro(app->window());
  ASSERT_NE(overlay(), nullptr);
  // Each overlay made gets the next number, so the log lines of the replay carry "intro2".
  EXPECT_EQ(overlay()->name(), "intro2");
  at(24.9);
  EXPECT_NE(app->introOverlay().view(), nullptr);
  at(25.0);
  EXPECT_EQ(app->introOverlay().view(), nullptr);
  EXPECT_TRUE(p.log.has("intro2.animateAlpha"));
}

// No new web view is made (2 means the main view plus the first overlay), and not a single
// platform call is logged.
TEST_F(IntroOverlayTest, ReplayWhileShowingDoesNothing) {
  launch();
  auto* shown = app->introOverlay().view();
  const auto calls = p.log.calls.size();
  app->introOverlay().replayIntro(app->window());
  EXPECT_EQ(app->introOverlay().view(), shown);
  EXPECT_EQ(p.views.webViewsMade, 2);
  EXPECT_EQ(p.log.calls.size(), calls);
}

// The first overlay fades from 1 s to 1.45 s. The replay arrives at 1.2 s while the app is
// inactive, so both overlays are on screen together for a while.
TEST_F(IntroOverlayTest, ReplayDuringTheFadeStartsANewOverlayAboveTheFadingOne) {
  launch();
  const void* fading = overlay();
  at(1);
  app->introOverlay().endIntro();
  at(1.2);
  p.app.active = false;
  app->introOverlay().replayIntro(app->window());
  auto* replayed = overlay();
  ASSERT_NE(replayed, nullptr);
  EXPECT_NE(static_cast<const void*>(replayed), fading);
  EXPECT_TRUE(covers(fading));
  EXPECT_EQ(container().subviews.back(), replayed);
  // Brought to the front and activated before the new overlay is made.
  const int front = p.log.find("window.makeKeyAndOrderFront", p.log.find("intro1.animateAlpha"));
  const int activate = p.log.find("app.activate", front);
  EXPECT_GE(front, 0);
  EXPECT_LT(activate, p.log.find("makeWebView intro2"));
  EXPECT_TRUE(p.app.active);

  // The old one finishes its own fade and leaves the new one in place.
  at(1.5);
  EXPECT_FALSE(covers(fading));
  EXPECT_EQ(app->introOverlay().view(), replayed);
  EXPECT_TRUE(covers(replayed));
  EXPECT_EQ(replayed->handlers.count("mw"), 1u);
  EXPECT_TRUE(replayed->picture);
  EXPECT_FALSE(p.log.has("intro2.removeScriptMessageHandler mw"));
}

TEST_F(IntroOverlayTest, IntroMessagesStartAndFinishTheIntro) {
  withSound();
  launch();
  overlay()->postMessage("mw", "start");
  ASSERT_EQ(p.sounds.made.size(), 1u);
  auto& sound = *p.sounds.made[0];
  EXPECT_TRUE(sound.playing);

  overlay()->postMessage("mw", "finished");
  // The overlay is gone at once; the sound fades over half a second, the overlay over 0.45 s.
  EXPECT_EQ(app->introOverlay().view(), nullptr);
  EXPECT_TRUE(p.log.has("intro1.animateAlpha"));
  // 0.6 s is longer than both the sound's 0.5 s fade and the overlay's 0.45 s fade.
  p.queue.advance(0.6);
  EXPECT_FALSE(sound.playing);
  EXPECT_FLOAT_EQ(sound.volumes.back(), 0.0f);
  EXPECT_TRUE(p.log.has("container.removeSubview intro1"));
}

TEST_F(IntroOverlayTest, IntroMessagesOtherThanTheExactWordsDoNothing) {
  withSound();
  launch();
  // Only the strings "start" and "finished" count. Changes of case, extra spaces, other words,
  // numbers, null, and values nested in an array or object are all ignored.
  const std::vector<nlohmann::json> bodies = {
      "Start", "start ", " finished", "FINISHED", "",
      "ready", 1,        nullptr,     {"start"},  {{"finished", true}}};
  for (const auto& body : bodies) overlay()->postMessage("mw", body);
  EXPECT_TRUE(p.sounds.made.empty());
  ASSERT_NE(app->introOverlay().view(), nullptr);
  EXPECT_FALSE(p.log.has("intro1.animateAlpha"));
}

// Sound handling does not need a live overlay. A start followed by a finished still plays the
// sound, fades it and stops it exactly once.
TEST_F(IntroOverlayTest, FinishedWithoutAnOverlayStillFadesTheSound) {
  withSound();
  launch(/*withPage=*/false);
  ASSERT_EQ(app->introOverlay().view(), nullptr);
  // As from an overlay that is fading out: its channel stays open until the fade ends.
  app->introOverlay().didReceiveScriptMessage(*app->web(), {"mw", "start"});
  app->introOverlay().didReceiveScriptMessage(*app->web(), {"mw", "finished"});
  p.queue.advance(0.6);
  ASSERT_EQ(p.sounds.made.size(), 1u);
  EXPECT_FALSE(p.sounds.made[0]->playing);
  EXPECT_EQ(p.sounds.made[0]->stops, 1);
}

// The script is sent only once both have happened: a server has been chosen and the overlay has
// loaded, in either order. After that it is sent again on each later overlay load.
TEST_F(IntroOverlayTest, ReadinessReachesTheOverlayOnlyOnceAServerIsChosen) {
  withSound();
  launch();
  auto* intro = overlay();
  // Loaded before a server is chosen: nothing yet; the main view's loads never count.
  intro->finishNavigation();
  studioWeb().finishNavigation();
  EXPECT_TRUE(intro->scripts.empty());

  // Chosen while the overlay has loaded: told at once, and again for each later load.
  app->introOverlay().serverChosen();
  EXPECT_EQ(intro->scripts, std::vector<std::string>{kReadiness});
  intro->finishNavigation();
  EXPECT_EQ(intro->scripts, (std::vector<std::string>{kReadiness, kReadiness}));
  studioWeb().finishNavigation();
  // A load in the main view after the choice still adds nothing, and the main view is never sent
  // the script.
  EXPECT_EQ(intro->scripts.size(), 2u);
  EXPECT_TRUE(studioWeb().scripts.empty());
}

TEST_F(IntroOverlayTest, ReadinessReachesAnOverlayThatLoadsAfterTheServerWasChosen) {
  withSound();
  launch();
  app->introOverlay().serverChosen();
  overlay()->postMessage("mw", "finished");
  // One second lets the first fade finish, so the replay starts a fresh overlay on its own.
  p.queue.advance(1);

  app->introOverlay().replayIntro(app->window());
  auto* replayed = overlay();
  ASSERT_NE(replayed, nullptr);
  // The choice made earlier is remembered, but the new overlay is not told until its own load
  // finishes.
  EXPECT_TRUE(replayed->scripts.empty());
  replayed->finishNavigation();
  EXPECT_EQ(replayed->scripts, std::vector<std::string>{kReadiness});
}

TEST_F(IntroOverlayTest, AnOverlayWhoseWebProcessDiedGoesAtOnce) {
  launch();
  auto* intro = overlay();
  ASSERT_NE(intro, nullptr);
  // The overlay is removed without a fade. The deadline still pending later finds nothing to end.
  intro->terminateWebContentProcess();
  EXPECT_EQ(app->introOverlay().view(), nullptr);
  EXPECT_FALSE(covers(intro));
  EXPECT_FALSE(p.log.has("intro1.animateAlpha"));
  // The deadline later finds nothing to end.
  p.queue.advance(30);
  EXPECT_EQ(app->introOverlay().view(), nullptr);
}

}  // namespace
}  // namespace mw
