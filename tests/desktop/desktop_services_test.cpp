// The desktop services of the GTK backend against the test's private session bus: a
// notification server and a launcher played by the test, and GStreamer on this machine's
// (possibly absent) audio output.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gst/gst.h>
#include <pango/pango.h>
#include <signal.h>
#include <sys/wait.h>

#include <functional>
#include <nlohmann/json.hpp>

#include "dbus_test_peer.h"
#include "desktop_display.h"
#include "desktop_support.h"
#include "platform/gtk/gtk_badge.h"
#include "platform/gtk/gtk_notifications.h"
#include "platform/gtk/gtk_sound.h"

namespace mw::gtk {
namespace {

using namespace std::chrono_literals;
using test::FakeLauncher;
using test::FakeNotificationServer;
using test::LauncherUpdate;
using test::NotifyCall;
using test::spinFor;
using test::spinUntil;

const char* const kIntroSound = MW_SOURCE_DIR "/resources/bundle/intro-sound.m4a";

// -- Notifications -------------------------------------------------------------------------

TEST(DesktopServicesNotifications, ReachTheServerInOrderWithTheirTextsAndHints) {
  FakeNotificationServer server;
  DbusNotifications notifications;
  // Both are handed over before the session bus connection has been made: they wait for it.
  notifications.add(
      {"1F0C", "The designer is waiting on you", "Atlas: a design call needs your verdict.", true});
  notifications.add(
      {"2B7E", "Website ready for review", "Füße is ready. Open the Studio to review it.", false});

  ASSERT_TRUE(spinUntil([&] { return server.calls().size() >= 2; }));
  ASSERT_EQ(server.calls().size(), 2u);
  const NotifyCall& first = server.calls()[0];
  EXPECT_EQ(first.appName, "Marlwick Studio");
  EXPECT_EQ(first.replacesId, 0u);
  EXPECT_EQ(first.appIcon, "app.marlwick.studio");
  EXPECT_EQ(first.summary, "The designer is waiting on you");
  EXPECT_EQ(first.body, "Atlas: a design call needs your verdict.");
  // The click on the notification itself is its default action.
  EXPECT_EQ(first.actions, (std::vector<std::string>{"default", "Show Marlwick Studio"}));
  EXPECT_EQ(first.soundName, "message-new-instant");
  EXPECT_FALSE(first.suppressSound);
  EXPECT_EQ(first.desktopEntry, "app.marlwick.studio");
  EXPECT_EQ(first.expireTimeout, -1);

  const NotifyCall& second = server.calls()[1];
  EXPECT_EQ(second.summary, "Website ready for review");
  EXPECT_EQ(second.body, "Füße is ready. Open the Studio to review it.");
  EXPECT_EQ(second.soundName, std::nullopt);
  EXPECT_TRUE(second.suppressSound);
  EXPECT_EQ(second.desktopEntry, "app.marlwick.studio");
}

TEST(DesktopServicesNotifications, WithoutAServerAreDroppedQuietly) {
  DbusNotifications notifications;
  notifications.add({"9A1D", "Project budget reached", "Atlas paused at its budget.", true});
  // Give the call time to be refused by the bus; nothing is retried later.
  spinFor(500ms);

  FakeNotificationServer server;
  notifications.add({"9A1E", "Project budget reached", "Borealis paused at its budget.", true});
  ASSERT_TRUE(spinUntil([&] { return !server.calls().empty(); }));
  spinFor(200ms);
  ASSERT_EQ(server.calls().size(), 1u);
  EXPECT_EQ(server.calls()[0].body, "Borealis paused at its budget.");
}

TEST(DesktopServicesNotifications, InvalidUtf8IsRepairedNotRefused) {
  FakeNotificationServer server;
  DbusNotifications notifications;
  notifications.add({"3C2A", "Website ready for review", "Caf\xe9 is ready.", true});
  ASSERT_TRUE(spinUntil([&] { return !server.calls().empty(); }));
  EXPECT_EQ(server.calls()[0].body, "Caf\xef\xbf\xbd is ready.");
}

TEST(DesktopServicesNotifications, TheBodyIsEscapedOnlyForAServerThatReadsMarkupInIt) {
  const std::string body = "R&D <Q1>: a design call needs your verdict.";
  const struct {
    const char* name;
    std::vector<std::string> capabilities;
    std::string sent;
  } cases[] = {
      {"plain-text server", {"body", "actions"}, body},
      {"markup server",
       {"actions", "body", "body-hyperlinks", "body-markup"},
       "R&amp;D &lt;Q1&gt;: a design call needs your verdict."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeNotificationServer server(c.capabilities);
    DbusNotifications notifications;
    notifications.add({"4D1F", "The designer is waiting on you", body, true});
    ASSERT_TRUE(spinUntil([&] { return !server.calls().empty(); }));
    EXPECT_EQ(server.calls()[0].summary, "The designer is waiting on you");
    EXPECT_EQ(server.calls()[0].body, c.sent);
  }
}

TEST(DesktopServicesNotifications, ClickingOneOfOursCallsTheActivationHandler) {
  FakeNotificationServer server;
  DbusNotifications notifications;
  int activations = 0;
  notifications.setActivationHandler([&] { ++activations; });
  notifications.add({"5E20", "Website ready for review", "Atlas is ready.", true});
  ASSERT_TRUE(spinUntil([&] { return !server.calls().empty(); }));
  spinFor(200ms);  // the server's id has come back with the reply

  // Another action of ours, and any action on a notification that is not ours, do nothing.
  server.invokeAction(1, "something-else");
  server.invokeAction(77, "default");
  spinFor(300ms);
  EXPECT_EQ(activations, 0);

  server.invokeAction(1, "default");
  EXPECT_TRUE(spinUntil([&] { return activations == 1; }));
}

// A real notification daemon (dunst, with body markup on as most desktops have it) in the
// test's session: the text the user reads is the text the program meant.
TEST(DesktopServicesNotifications, ARealMarkupDaemonShowsTheBodyAsWritten) {
  MW_NEEDS_X11(
      "dunst draws on X11 here: on Wayland it needs the layer-shell protocol, "
      "which weston does not offer");
  const std::filesystem::path config = test::desktopHome() / "dunstrc";
  // Only the body is shown, so the message is the body as dunst reads it.
  std::ofstream(config) << "[global]\n    markup = full\n    format = \"%b\"\n";
  const std::string configPath = config.string();
  const gchar* daemon[] = {"dunst", "-conf", configPath.c_str(), nullptr};
  GPid pid = 0;
  ASSERT_TRUE(g_spawn_async(
      nullptr, const_cast<gchar**>(daemon), nullptr,
      static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD |
                               G_SPAWN_STDOUT_TO_DEV_NULL | G_SPAWN_STDERR_TO_DEV_NULL),
      nullptr, nullptr, &pid, nullptr));
  std::unique_ptr<void, std::function<void(void*)>> stop(reinterpret_cast<void*>(1), [pid](void*) {
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    g_spawn_close_pid(pid);
  });
  // Run a dunstctl command and return its standard output.
  auto dunstctl = [](std::vector<const gchar*> arguments) {
    arguments.insert(arguments.begin(), "dunstctl");
    arguments.push_back(nullptr);
    gchar* out = nullptr;
    gint status = -1;
    g_spawn_sync(nullptr, const_cast<gchar**>(arguments.data()), nullptr, G_SPAWN_SEARCH_PATH,
                 nullptr, nullptr, &out, nullptr, &status, nullptr);
    std::string text = out ? out : "";
    g_free(out);
    return text;
  };
  ASSERT_TRUE(spinUntil(
      [&] {
        return !dunstctl({"count", "displayed"}).empty();
      },
      10s))
      << "dunst did not start";

  const std::string body = "R&D <Q1>: a design call needs your verdict.";
  DbusNotifications notifications;
  notifications.add({"7B30", "The designer is waiting on you", body, true});
  ASSERT_TRUE(spinUntil([&] { return dunstctl({"count", "displayed"}) == "1\n"; }, 10s));
  dunstctl({"close-all"});
  nlohmann::json history;
  ASSERT_TRUE(spinUntil(
      [&] {
        history = nlohmann::json::parse(dunstctl({"history"}), nullptr, false);
        return !history.is_discarded() && history["data"][0].size() == 1;
      },
      10s));
  // What dunst renders is its "message", Pango markup; its text is what the user reads.
  const std::string message = history["data"][0][0]["message"]["data"].get<std::string>();
  g_autofree gchar* text = nullptr;
  GError* error = nullptr;
  ASSERT_TRUE(pango_parse_markup(message.c_str(), -1, 0, nullptr, &text, nullptr, &error))
      << message << ": " << (error ? error->message : "");
  EXPECT_EQ(std::string(text), body);
}

// -- Launcher badge ------------------------------------------------------------------------

TEST(DesktopServicesLauncherBadge, UpdatesCarryTheCountAndItsVisibility) {
  FakeLauncher launcher;
  LauncherBadge badge;
  struct Case {
    std::optional<std::string> label;
    std::int64_t count;
    bool visible;
  };
  const std::vector<Case> cases = {
      {"5", 5, true},
      {std::nullopt, 0, false},
      {"120", 120, true},
      // Beyond 64 bits the count saturates rather than wrapping.
      {"99999999999999999999999", std::numeric_limits<std::int64_t>::max(), true},
      // Not a count a launcher can show: hidden rather than showing a wrong number.
      {"5+", 0, false},
      {"", 0, false},
  };
  for (const Case& c : cases) badge.setBadgeLabel(c.label);

  ASSERT_TRUE(spinUntil([&] { return launcher.updates().size() >= cases.size(); }));
  ASSERT_EQ(launcher.updates().size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].label.value_or("(no badge)"));
    const LauncherUpdate& update = launcher.updates()[i];
    EXPECT_EQ(update.path, "/app/marlwick/studio/launcher");
    EXPECT_EQ(update.appUri, "application://app.marlwick.studio.desktop");
    EXPECT_EQ(update.count, cases[i].count);
    EXPECT_EQ(update.countVisible, cases[i].visible);
  }
}

// -- Sound ---------------------------------------------------------------------------------

TEST(DesktopServicesSound, TheIntroSoundPlaysToItsEndOrReportsThatItCannot) {
  GstSoundFactory factory;
  std::shared_ptr<platform::Sound> sound = factory.load(kIntroSound);
  ASSERT_NE(sound, nullptr);
  EXPECT_FALSE(sound->isPlaying());
  EXPECT_EQ(sound->currentTime(), 0.0);
  sound->setVolume(1.0f);

  bool started = sound->play();
  std::cout << "[ info ] intro sound on this machine's audio output: "
            << (started ? "playing" : "no output, play() reported failure") << "\n";
  if (!started) {
    EXPECT_FALSE(sound->isPlaying());
    spinFor(300ms);
    EXPECT_FALSE(sound->isPlaying());
    return;
  }
  EXPECT_TRUE(sound->isPlaying());
  ASSERT_TRUE(spinUntil([&] { return !sound->isPlaying(); })) << "never reached its end";
  EXPECT_EQ(sound->currentTime(), 0.0);
}

// A fake output that keeps real time, so the life of a playing sound can be watched here
// whether or not this machine can make a sound.
TEST(DesktopServicesSound, PlaysStopsAndPlaysAgainFromTheStart) {
  GstSoundFactory factory("fakesink sync=true");
  std::shared_ptr<platform::Sound> sound = factory.load(kIntroSound);
  ASSERT_NE(sound, nullptr);
  sound->setVolume(0.25f);

  ASSERT_TRUE(sound->play());
  EXPECT_TRUE(sound->isPlaying());
  EXPECT_FALSE(sound->play()) << "a playing sound does not start again";
  ASSERT_TRUE(spinUntil([&] { return sound->currentTime() > 0.0; }));
  EXPECT_TRUE(sound->isPlaying());

  sound->stop();
  EXPECT_FALSE(sound->isPlaying());
  EXPECT_EQ(sound->currentTime(), 0.0);

  ASSERT_TRUE(sound->play());
  ASSERT_TRUE(spinUntil([&] { return sound->currentTime() > 0.0; }));
  ASSERT_TRUE(spinUntil([&] { return !sound->isPlaying(); })) << "never reached its end";
  EXPECT_EQ(sound->currentTime(), 0.0);

  // After its end it can be played once more.
  ASSERT_TRUE(sound->play());
  EXPECT_TRUE(sound->isPlaying());
}

TEST(DesktopServicesSound, FilesThatAreNotThereGiveNoSound) {
  GstSoundFactory factory;
  EXPECT_EQ(factory.load(test::desktopHome() / "missing.m4a"), nullptr);
  EXPECT_EQ(factory.load(test::desktopHome()), nullptr);
}

TEST(DesktopServicesSound, AFileThatCannotBeDecodedDoesNotPlay) {
  // A text file named as a sound, which the player would take for subtitles, and bytes of
  // no known type at all.
  const std::filesystem::path text = test::desktopHome() / "notes.m4a";
  std::ofstream(text) << "This is a text file, not a sound.\n";
  const std::filesystem::path noise = test::desktopHome() / "noise.m4a";
  {
    std::string bytes(8192, '\0');
    std::uint32_t state = 12345;
    for (char& byte : bytes) {
      state = state * 1664525u + 1013904223u;
      byte = static_cast<char>(state >> 24);
    }
    std::ofstream(noise, std::ios::binary) << bytes;
  }

  for (const auto& file : {text, noise}) {
    for (const char* output : {"autoaudiosink", "fakesink sync=true"}) {
      SCOPED_TRACE(file.string() + " on " + output);
      GstSoundFactory factory(output);
      std::shared_ptr<platform::Sound> sound = factory.load(file);
      // Whether the file holds audio only shows once it is played: play() says so.
      ASSERT_NE(sound, nullptr);
      EXPECT_FALSE(sound->play());
      EXPECT_FALSE(sound->isPlaying());
      EXPECT_EQ(sound->currentTime(), 0.0);
    }
  }
}

// The desktop's automatic output stands in a fake sink when the machine has no sound device;
// a bin holding only a fake sink is what it then looks like.
TEST(DesktopServicesSound, WithNoDeviceToPlayOnTheFileIsNotDecoded) {
  GstSoundFactory factory("( fakesink )");
  std::shared_ptr<platform::Sound> sound = factory.load(kIntroSound);
  ASSERT_NE(sound, nullptr);
  GstPlugin* demuxer = gst_registry_find_plugin(gst_registry_get(), "isomp4");
  ASSERT_NE(demuxer, nullptr) << "GStreamer's MP4 demuxer is not installed";
  const bool loadedBefore = gst_plugin_is_loaded(demuxer);

  EXPECT_FALSE(sound->play());
  EXPECT_FALSE(sound->isPlaying());
  // The MP4 demuxer comes first in decoding the intro sound; it was never needed.
  if (!loadedBefore) {
    EXPECT_FALSE(gst_plugin_is_loaded(demuxer));
  }
  gst_object_unref(demuxer);

  // The same file on an output that takes it plays.
  GstSoundFactory real("fakesink sync=true");
  std::shared_ptr<platform::Sound> played = real.load(kIntroSound);
  ASSERT_NE(played, nullptr);
  EXPECT_TRUE(played->play());
  played->stop();
}

}  // namespace
}  // namespace mw::gtk
