/*
 * Checks how script messages from the program's web views reach the app. These are host names
 * typed on the connect page, the intro overlay's "start" and "finished" signals, the readiness
 * call evaluated in the overlay once a server is chosen, and alert and confirm panels raised by
 * pages. Each test launches a fake controller, posts messages through fake web views and runs the
 * fake queue. It then inspects what was stored, probed, played or shown. Only exact message bodies
 * are acted on.
 */
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <filesystem>

#include <gtest/gtest.h>

#include "app/app_delegate.h"
#include "server/suite_server.h"
#include "support/fake/fake_controller.h"
#include "support/fake/fake_platform.h"

namespace mw {
namespace {

using fake::FakeWebView;

// Posting on the server channel always probes this URL first, then probes the stored host if one
// was saved.
constexpr const char* kProbe = "http://127.0.0.1:8790/static/icon.png";
// The exact script evaluated in the overlay. The && makes it call mwReady only when the page
// defines it.
constexpr const char* kReadiness = "window.mwReady && mwReady()";

// Builds the panel the fake alerts record. An empty button list means the panel shows its default
// button.
platform::AlertSpec alert(const std::string& message, std::vector<std::string> buttons) {
  platform::AlertSpec panel;
  panel.messageText = message;
  panel.buttons = std::move(buttons);
  return panel;
}

class ScriptBridgeTest : public testing::Test, protected fake::FakeController {
 protected:
  void launch(bool withIntro = true) {
    // Without the intro resource no overlay is made, which the fade test without an overlay relies
    // on.
    if (withIntro) p.bundle.resources["intro.html"] = "/opt/marlwick/share/intro.html";
    p.bundle.resources["intro-sound.m4a"] = "/opt/marlwick/share/intro-sound.m4a";
    FakeController::launch();
  }


  std::size_t probesSent() const {
    std::size_t n = 0;
    for (const auto& r : p.http.sent) n += r.url == kProbe;
    return n;
  }

  // This machine answers the probe, so the connection flow chooses it.
  void serverFound() {
    // Fails unless a probe was outstanding to answer. The overlay must report readiness only after
    // the verdict runs on the main queue.
    ASSERT_TRUE(p.http.respond(kProbe, platform::HttpResponse{200, ""}));
    p.queue.runPending();
    ASSERT_TRUE(app->introOverlay().introReady());
  }
};

TEST(ScriptBridgeServerEntry, StoresUsableHostsShowsConnectingAndLooksAgain) {
  // The connecting page shown after any server-channel post, matched byte for byte, including the
  // UTF-8 ellipsis.
  const std::string connecting =
      "<body style='font:15px -apple-system;color:#525252;display:flex;align-items:center;"
      "justify-content:center;height:90vh'>Connecting\xE2\x80\xA6</body>";
  struct Case {
    nlohmann::json body;
    std::optional<std::string> stored;
  };
  // A host is trimmed, lower-cased and stripped of scheme, port and trailing slash before it is
  // stored. Empty text, text with a space, and any body that is not a string store nothing.
  const std::vector<Case> cases = {
      {"  Studio-Mac.local:8790/ ", "studio-mac.local"},
      {"http://100.64.0.7:8790", "100.64.0.7"},
      {"", std::nullopt},  // "Try again"
      {"my mac.local", std::nullopt},
      {42, std::nullopt},
      {nlohmann::json::array({"studio-mac.local"}), std::nullopt},
      {nlohmann::json{{"host", "studio-mac.local"}}, std::nullopt},
      {nullptr, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.dump());
    fake::FakeController controller;
    auto& p = controller.p;
    auto& app = controller.app;
    controller.launch();
    auto& web = *static_cast<FakeWebView*>(app->web());
    const auto sentBefore = p.http.sent.size();

    web.postMessage("mwserver", c.body);

    EXPECT_EQ(SuiteServer::saved(p.environment), c.stored);
    EXPECT_EQ(web.htmlLoads.back(), connecting);
    // Every body sends one probe to the local server, and a stored host adds a second probe to
    // that host.
    ASSERT_EQ(p.http.sent.size(), sentBefore + 1 + (c.stored ? 1 : 0));
    EXPECT_EQ(p.http.sent[sentBefore].url, kProbe);
    if (c.stored) {
      EXPECT_EQ(p.http.sent.back().url, "http://" + *c.stored + ":8790/static/icon.png");
    }
  }
}

// A typed host that cannot be remembered (a folder stands where the server-host file goes) is
// still the host this connection tries.
TEST(ScriptBridgeServerEntry, ATypedHostIsTriedEvenWhenItCannotBeRemembered) {
  fake::FakeController controller;
  controller.launch();
  // Making the host file's path into a directory means the host cannot be saved.
  std::filesystem::create_directories(SuiteServer::file(controller.p.environment) / "in-the-way");
  auto& web = *static_cast<FakeWebView*>(controller.app->web());
  const auto sentBefore = controller.p.http.sent.size();

  web.postMessage("mwserver", "studio-mac.local");

  // Nothing is saved, yet the typed host is still probed.
  EXPECT_EQ(SuiteServer::saved(controller.p.environment), std::nullopt);
  ASSERT_EQ(controller.p.http.sent.size(), sentBefore + 2);
  EXPECT_EQ(controller.p.http.sent.back().url, "http://studio-mac.local:8790/static/icon.png");
}

TEST_F(ScriptBridgeTest, IntroMessagesStartAndFinishTheIntro) {
  launch();
  // "start" on the "mw" channel makes the intro sound and plays it.
  overlay()->postMessage("mw", "start");
  ASSERT_EQ(p.sounds.made.size(), 1u);
  auto& sound = *p.sounds.made[0];
  EXPECT_TRUE(sound.playing);

  overlay()->postMessage("mw", "finished");
  // The overlay is gone at once; the sound fades over half a second, the overlay over 0.45 s.
  EXPECT_EQ(app->introOverlay().view(), nullptr);
  EXPECT_TRUE(p.log.has("intro1.animateAlpha"));
  p.queue.advance(0.6);
  EXPECT_FALSE(sound.playing);
  // The last volume set is zero, so the sound faded out rather than being cut off.
  EXPECT_FLOAT_EQ(sound.volumes.back(), 0.0f);
  EXPECT_TRUE(p.log.has("container.removeSubview intro1"));
}

TEST_F(ScriptBridgeTest, IntroMessagesOtherThanTheExactWordsDoNothing) {
  launch();
  // Other case, extra spaces, other words and bodies that are not strings are all ignored.
  const std::vector<nlohmann::json> bodies = {
      "Start", "start ", " finished", "FINISHED", "",
      "ready", 1,        nullptr,     {"start"},  {{"finished", true}}};
  for (const auto& body : bodies) overlay()->postMessage("mw", body);
  EXPECT_TRUE(p.sounds.made.empty());
  ASSERT_NE(app->introOverlay().view(), nullptr);
  EXPECT_FALSE(p.log.has("intro1.animateAlpha"));
}

TEST_F(ScriptBridgeTest, FinishedWithoutAnOverlayStillFadesTheSound) {
  launch(/*withIntro=*/false);
  ASSERT_EQ(app->introOverlay().view(), nullptr);
  // As from an overlay that is fading out: its channel stays open until the fade ends.
  app->introOverlay().didReceiveScriptMessage(web(), {"mw", "start"});
  app->introOverlay().didReceiveScriptMessage(web(), {"mw", "finished"});
  p.queue.advance(0.6);
  ASSERT_EQ(p.sounds.made.size(), 1u);
  EXPECT_FALSE(p.sounds.made[0]->playing);
  EXPECT_EQ(p.sounds.made[0]->stops, 1);
}

TEST_F(ScriptBridgeTest, ReadinessReachesTheOverlayOnlyOnceAServerIsChosen) {
  launch();
  auto* intro = overlay();
  // Loaded before a server is chosen: nothing yet; the main view's loads never count.
  intro->finishNavigation();
  web().finishNavigation();
  EXPECT_TRUE(intro->scripts.empty());

  // Chosen while the overlay has loaded: told at once, and again for each later load.
  serverFound();
  // Choosing a server after the overlay has loaded evaluates readiness immediately. Each later
  // overlay load gets it again.
  EXPECT_EQ(intro->scripts, std::vector<std::string>{kReadiness});
  intro->finishNavigation();
  EXPECT_EQ(intro->scripts, (std::vector<std::string>{kReadiness, kReadiness}));
  web().finishNavigation();
  EXPECT_EQ(intro->scripts.size(), 2u);
  // The main view never receives the readiness script.
  EXPECT_TRUE(web().scripts.empty());
}

TEST_F(ScriptBridgeTest, ReadinessReachesAnOverlayThatLoadsAfterTheServerWasChosen) {
  launch();
  serverFound();
  overlay()->postMessage("mw", "finished");
  p.queue.advance(1);

  // A replayed overlay gets readiness on its first load, not before.
  app->introOverlay().replayIntro(app->window());
  auto* replayed = overlay();
  ASSERT_NE(replayed, nullptr);
  EXPECT_TRUE(replayed->scripts.empty());
  replayed->finishNavigation();
  EXPECT_EQ(replayed->scripts, std::vector<std::string>{kReadiness});
}

TEST_F(ScriptBridgeTest, AlertShowsTheMessageWithTheDefaultButtonThenCompletesOnce) {
  launch();
  int completions = 0;
  // The message reaches the panel as plain text, markup included.
  app->runAlertPanel(web(), "Saved <b>all</b>", [&] {
    ++completions;
    p.log.add("alert done");
  });
  // The completion runs exactly once, synchronously, after the modal panel returns, as the log
  // order shows.
  EXPECT_EQ(completions, 1);
  EXPECT_EQ(p.alerts.shown, std::vector<platform::AlertSpec>{alert("Saved <b>all</b>", {})});
  EXPECT_LT(p.log.find("alerts.runModal Saved <b>all</b>"), p.log.find("alert done"));
}

TEST_F(ScriptBridgeTest, ConfirmAnswersTrueOnlyForTheFirstButton) {
  launch();
  // Only the first button's return value confirms; any other value answers false.
  const std::vector<std::pair<int, bool>> answers = {
      {platform::firstButtonReturn, true},
      {platform::firstButtonReturn + 1, false},
      {platform::firstButtonReturn + 2, false},
  };
  for (const auto& [answer, expected] : answers) {
    SCOPED_TRACE(answer);
    p.alerts.shown.clear();
    p.alerts.answer = answer;
    std::vector<bool> results;
    app->runConfirmPanel(web(), "Delete the draft?", [&](bool ok) { results.push_back(ok); });
    EXPECT_EQ(results, std::vector<bool>{expected});
    // Confirm panels offer OK then Cancel.
    EXPECT_EQ(p.alerts.shown,
              std::vector<platform::AlertSpec>{alert("Delete the draft?", {"OK", "Cancel"})});
  }
}

}  // namespace
}  // namespace mw
