/*
 * Tests IntroSound, which plays the bundled intro sound through the fake sound factory and fades
 * it out in twelve timed volume steps on the fake queue. It also appends one line per event to a
 * log file in the user's home. Each test uses a FakePlatform with the sound resource registered.
 * Every sound made is kept in order in p.sounds.made, so tests can read its volumes, playing flag
 * and stop count. The cases cover the launch flag that keeps the first play quiet, the enabled
 * setting, load and play failures, fade timing and restarts, destruction, when a sound is
 * released, and the log's format and append-only writes.
 */
#include "intro/intro_sound.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "support/fake/fake_platform.h"
#include "support/process_support.h"

namespace mw {
namespace {

using fake::FakePlatform;
using fake::FakeSound;
using testing::ElementsAre;
using testing::FloatEq;

class IntroSoundTest : public testing::Test {
 protected:
  IntroSoundTest() {
    // p and sound are already built when this body runs. The tests therefore rely on the sound
    // looking up its resource when it plays, not when it is made.
    p.bundle.resources["intro-sound.m4a"] = "/opt/marlwick/share/intro-sound.m4a";
  }

  FakePlatform p;
  // Declared after p, so the platform exists before IntroSound is given it.
  std::unique_ptr<IntroSound> sound = std::make_unique<IntroSound>(p.platform);

  std::filesystem::path logFile() const {
    return p.environment.home / "Library/Logs/Marlwick/intro-sound.log";
  }

  std::string logText() const { return test::readFile(logFile()).value_or(""); }

  // The messages of the log, without the date and the bundle identifier in front.
  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    // A line reads date, time, zone, identifier, then the message, so the message starts after the
    // fourth space.
    std::istringstream lines(logText());
    for (std::string line; std::getline(lines, line);) {
      std::size_t at = 0;
      for (int field = 0; field < 4 && at != std::string::npos; ++field)
        at = line.find(' ', at == 0 ? 0 : at + 1);
      // A line with fewer than four spaces is kept whole.
      out.push_back(at == std::string::npos ? line : line.substr(at + 1));
    }
    return out;
  }

  FakeSound& made(std::size_t i) { return *p.sounds.made.at(i); }

  // Plays and lets the sound report a position, then starts a fade of `seconds`.
  void playThenFade(double seconds, double position = 0) {
    sound->play();
    // Sets the position on the newest sound, so the fade's log line can report how far it had
    // played.
    made(p.sounds.made.size() - 1).position = position;
    sound->fadeOut(seconds);
  }

  static std::vector<float> fadeVolumes(int fromStep, int toStep) {
    std::vector<float> v;
    // Step k is (12 - k) / 12, so step 1 gives 11/12 and step 12 gives 0.
    for (int k = fromStep; k <= toStep; ++k) v.push_back(float(12 - k) / 12);
    return v;
  }
};

// Only the exact flag, with no value and in lower case, silences a play, and only the first one.
// After that first play, ensembleLaunch reads false.
TEST_F(IntroSoundTest, EnsembleFlagSilencesOnlyTheFirstPlay) {
  struct Case {
    std::vector<std::string> args;
    bool quietFirst;
  };
  const Case cases[] = {
      {{"marlwick-studio", "--mw-ensemble"}, true},
      {{"marlwick-studio", "--mw-ensemble=1"}, false},
      {{"marlwick-studio", "--MW-ENSEMBLE"}, false},
      {{"marlwick-studio"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.back());
    FakePlatform fp;
    fp.bundle.resources["intro-sound.m4a"] = "/opt/marlwick/share/intro-sound.m4a";
    fp.environment.args = c.args;
    IntroSound s(fp.platform);

    EXPECT_EQ(s.ensembleLaunch(), c.quietFirst);
    s.play();
    EXPECT_EQ(fp.sounds.made.size(), c.quietFirst ? 0u : 1u);
    EXPECT_FALSE(s.ensembleLaunch());
    s.play();
    EXPECT_EQ(fp.sounds.made.size(), c.quietFirst ? 1u : 2u);
  }

  // One quiet play from the flag, then one refused play with the setting off, give the two log
  // reasons in order.
  p.environment.args = {"marlwick-studio", "--mw-ensemble"};
  sound->play();
  sound->setEnabled(false);
  sound->play();
  EXPECT_THAT(messages(), ElementsAre("quiet (opened by Open All)", "off in the app menu"));
}

TEST_F(IntroSoundTest, EnabledSettingCountsAnythingButFalseAsOn) {
  using Value = std::optional<std::variant<bool, std::string>>;
  // Only a stored false turns the sound off. A missing value, true, or a string such as "NO" all
  // read as on.
  const std::pair<Value, bool> cases[] = {
      {std::nullopt, true},
      {true, true},
      {false, false},
      {std::string("NO"), true},
  };
  for (const auto& [value, expected] : cases) {
    p.defaults.values.erase("introSound");
    if (value) p.defaults.values["introSound"] = *value;
    EXPECT_EQ(sound->enabled(), expected);
  }

  sound->setEnabled(false);
  EXPECT_EQ(p.defaults.values["introSound"], (std::variant<bool, std::string>(false)));
  sound->play();
  EXPECT_TRUE(p.sounds.made.empty());
  EXPECT_THAT(messages(), ElementsAre("off in the app menu"));
}

TEST_F(IntroSoundTest, MissingResourceIsLoggedAndNothingLoads) {
  p.bundle.resources.clear();
  sound->play();
  EXPECT_TRUE(p.sounds.made.empty());
  EXPECT_THAT(messages(), ElementsAre("no intro-sound.m4a in the app"));
}

// A failed load makes no sound, so volumes are checked only when loading works. A sound that was
// made starts at volume 1 whether or not play succeeded.
TEST_F(IntroSoundTest, PlayOutcomes) {
  struct Case {
    bool loadFails;
    bool playFails;
    std::string message;
  };
  const Case cases[] = {
      {false, false, "play intro-sound.m4a: playing"},
      {false, true, "play intro-sound.m4a: FAILED"},
      {true, false, "play intro-sound.m4a: FAILED"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    FakePlatform fp;
    fp.bundle.resources["intro-sound.m4a"] = "/opt/marlwick/share/intro-sound.m4a";
    fp.sounds.loadFails = c.loadFails;
    fp.sounds.playFails = c.playFails;
    IntroSound s(fp.platform);
    s.play();

    std::ifstream in(fp.environment.home / "Library/Logs/Marlwick/intro-sound.log");
    std::string line;
    std::getline(in, line);
    EXPECT_THAT(line, testing::EndsWith(" " + c.message));
    if (!c.loadFails) {
      auto& made = *fp.sounds.made.at(0);
      EXPECT_THAT(made.volumes, ElementsAre(FloatEq(1.0f)));
      EXPECT_EQ(made.playing, !c.playFails);
    }
  }
}

TEST_F(IntroSoundTest, FadeOutWithoutAPlayingSoundDoesNothing) {
  // With no sound yet, or with a sound that has ended by itself, fadeOut sets no volume and stops
  // nothing. Advancing 5 s would reveal any stray steps.
  sound->fadeOut();
  sound->play();
  made(0).playing = false;  // the sound ended by itself
  sound->fadeOut();
  p.queue.advance(5);

  EXPECT_THAT(messages(), ElementsAre("play intro-sound.m4a: playing"));
  EXPECT_THAT(made(0).volumes, ElementsAre(FloatEq(1.0f)));
  EXPECT_EQ(made(0).stops, 0);
}

TEST_F(IntroSoundTest, FadeTakesTwelveStepsOverItsLength) {
  // 1.5 s split into 12 steps is 0.125 s each. The position 1.26 is logged to one decimal as 1.3s.
  playThenFade(1.5, 1.26);  // steps of 0.125 s
  EXPECT_THAT(messages(), ElementsAre("play intro-sound.m4a: playing", "fading out after 1.3s"));

  // After 11 steps the sound is still playing, with 12 volumes recorded: the starting 1.0 plus 11
  // steps.
  for (int k = 1; k <= 11; ++k) p.queue.advance(0.125);
  EXPECT_TRUE(made(0).playing);
  EXPECT_EQ(made(0).volumes.size(), 12u);

  // The twelfth step sets 0, and the sound is stopped exactly once.
  p.queue.advance(0.125);
  EXPECT_FALSE(made(0).playing);
  EXPECT_EQ(made(0).stops, 1);

  // Nothing more is scheduled after the stop, so 10 more seconds add no volumes.
  p.queue.advance(10);
  std::vector<float> expected{1.0f};
  for (float v : fadeVolumes(1, 12)) expected.push_back(v);
  EXPECT_EQ(made(0).volumes.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i)
    EXPECT_FLOAT_EQ(made(0).volumes[i], expected[i]) << "step " << i;
  EXPECT_EQ(made(0).stops, 1);
}

TEST_F(IntroSoundTest, SecondFadeRestartsTheSteps) {
  playThenFade(1.5);
  for (int k = 1; k <= 5; ++k) p.queue.advance(0.125);
  // A second fade after five steps, at a volume of 7/12, starts its own twelve steps from 11/12
  // again rather than carrying on.
  sound->fadeOut(1.5);

  for (int k = 1; k <= 11; ++k) p.queue.advance(0.125);
  EXPECT_TRUE(made(0).playing);
  p.queue.advance(0.125);
  EXPECT_FALSE(made(0).playing);
  p.queue.advance(10);

  // 1.0, the first fade's five steps, then twelve fresh ones from 11/12.
  auto& volumes = made(0).volumes;
  ASSERT_EQ(volumes.size(), 1u + 5u + 12u);
  EXPECT_FLOAT_EQ(volumes[5], 7.0f / 12);
  EXPECT_FLOAT_EQ(volumes[6], 11.0f / 12);
  EXPECT_FLOAT_EQ(volumes.back(), 0.0f);
  EXPECT_EQ(made(0).stops, 1);
  // Three log lines: the play and the two fades.
  EXPECT_EQ(messages().size(), 3u);
}

TEST_F(IntroSoundTest, PlayDuringAFadeCancelsItAndRestartsAtFullVolume) {
  playThenFade(1.5);
  for (int k = 1; k <= 3; ++k) p.queue.advance(0.125);

  // Playing again stops the fading sound at once and makes a new one at full volume. The old
  // sound's remaining steps are cancelled, so it keeps its four volumes: 1.0 plus three steps.
  sound->play();
  EXPECT_EQ(made(0).stops, 1);
  p.queue.advance(10);

  EXPECT_EQ(made(0).volumes.size(), 4u);
  EXPECT_THAT(made(1).volumes, ElementsAre(FloatEq(1.0f)));
  EXPECT_TRUE(made(1).playing);
  EXPECT_EQ(made(1).stops, 0);
}

TEST_F(IntroSoundTest, DestroyedDuringAFadeStopsTicking) {
  playThenFade(1.5);
  p.queue.advance(0.125);
  // After destruction no queued step reaches the sound. Its two volumes are 1.0 and the single
  // step that ran before.
  sound.reset();
  p.queue.advance(10);
  EXPECT_EQ(made(0).volumes.size(), 2u);
}

TEST_F(IntroSoundTest, ASoundIsLetGoOfOnceItHasStopped) {
  // Only the factory's own list holds a sound the intro no longer needs.
  auto heldByTheIntro = [&](std::size_t i) { return p.sounds.made.at(i).use_count() > 1; };

  // Faded out: held through the fade, let go at its last step.
  playThenFade(1.5);
  for (int k = 1; k <= 11; ++k) p.queue.advance(0.125);
  EXPECT_TRUE(heldByTheIntro(0));
  p.queue.advance(0.125);
  EXPECT_FALSE(heldByTheIntro(0));

  // Ended by itself before the page finished: let go when the fade is asked for.
  sound->play();
  made(1).playing = false;
  EXPECT_TRUE(heldByTheIntro(1));
  sound->fadeOut();
  EXPECT_FALSE(heldByTheIntro(1));

  // Still playing when the intro goes without a fade: kept, and let go once it has ended.
  sound->play();
  // A sound still playing survives release. A second release, once it has ended, lets it go.
  sound->release();
  EXPECT_TRUE(heldByTheIntro(2));
  made(2).playing = false;
  sound->release();
  EXPECT_FALSE(heldByTheIntro(2));
}

TEST_F(IntroSoundTest, LogLinesCarryTheUtcDateAndBundleIdentifier) {
  p.environment.epoch = 1'800'000'000;  // 2027-01-15 08:00:00 UTC
  // The fraction of a second is dropped: 3725.75 s after the epoch shows as 1 h 2 min 5 s later.
  p.queue.advance(3725.75);

  IntroSound::note(p.environment, p.bundle, "first");
  // With no bundle identifier, the line carries "?" in its place.
  p.bundle.bundleIdentifier.reset();
  IntroSound::note(p.environment, p.bundle, "second");

  EXPECT_EQ(logText(),
            "2027-01-15 09:02:05 +0000 app.marlwick.studio first\n"
            "2027-01-15 09:02:05 +0000 ? second\n");
}

TEST_F(IntroSoundTest, LogIsOnlyAppendedTo) {
  std::filesystem::create_directories(logFile().parent_path());
  std::ofstream(logFile(), std::ios::binary) << "earlier line\n";
  ::chmod(logFile().c_str(), 0600);
  struct stat before {};
  ::stat(logFile().c_str(), &before);

  // One logged message is enough to check that the existing file is appended to, with the same
  // inode and permission bits.
  sound->setEnabled(false);
  sound->play();

  struct stat after {};
  ::stat(logFile().c_str(), &after);
  EXPECT_EQ(after.st_ino, before.st_ino);  // the same file, not a replacement
  EXPECT_EQ(after.st_mode & 0777, 0600u);
  EXPECT_THAT(logText(), testing::StartsWith("earlier line\n"));
  EXPECT_THAT(logText(), testing::EndsWith(" off in the app menu\n"));
}

}  // namespace
}  // namespace mw
