#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/platform.h"

namespace mw {

// Plays the intro's sound, fades it out, and logs every decision to
// ~/Library/Logs/Marlwick/intro-sound.log so it can be seen afterwards why a sound did or
// did not play.
class IntroSound {
 public:
  explicit IntroSound(platform::Platform& platform);
  ~IntroSound();
  IntroSound(const IntroSound&) = delete;
  IntroSound& operator=(const IntroSound&) = delete;

  void play();
  // Fades a playing sound out and then lets it go; lets go at once of one that has ended.
  void fadeOut(double seconds = 0.5);
  // Lets go of a sound that is not playing, and everything its player holds.
  void release();

  // The "introSound" setting: true when absent or not a Boolean.
  bool enabled() const;
  void setEnabled(bool on);

  // Whether this launch was asked to stay quiet ("--mw-ensemble" among the arguments); read
  // from the arguments on first use, cleared by the first play() that sees it.
  bool ensembleLaunch();
  void setEnsembleLaunch(bool on);

  // Appends one line to the log.
  static void note(const platform::Environment& environment, const platform::Bundle& bundle,
                   const std::string& message);

  static constexpr const char* ensembleFlag = "--mw-ensemble";

 private:
  void note(const std::string& message) const;

  platform::Platform& platform_;
  std::shared_ptr<platform::Sound> sound_;
  std::shared_ptr<platform::Timer> fader_;
  std::optional<bool> ensembleLaunch_;
};

}  // namespace mw
