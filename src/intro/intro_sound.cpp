#include "intro/intro_sound.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <ctime>

#include "common/files.h"

namespace mw {

namespace {

constexpr const char* enabledKey = "introSound";
constexpr const char* resourceName = "intro-sound";
constexpr const char* resourceExtension = "m4a";
constexpr int fadeSteps = 12;

// "2027-01-15 08:00:00 +0000": the date as the suite's other logs write it, always in UTC.
std::string logDate(double secondsSinceEpoch) {
  const std::time_t seconds = static_cast<std::time_t>(std::floor(secondsSinceEpoch));
  std::tm utc{};
  if (!gmtime_r(&seconds, &utc)) return "?";
  char buffer[64];
  const std::size_t length = std::strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M:%S +0000", &utc);
  return std::string(buffer, length);
}

// "%.1f" without the locale: the desktop may have set a locale whose decimal mark is a comma,
// and the log must read the same everywhere.
std::string oneDecimal(double value) {
  char buffer[64];
  auto [end, error] =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, 1);
  if (error != std::errc()) return "?";
  return std::string(buffer, end);
}

void appendLine(const std::filesystem::path& file, const std::string& line) {
  // Append only, and create the file in the same step when it is missing: an existing log is
  // never rewritten, so no earlier line can be lost, and one write() per line keeps lines
  // whole when another instance writes at the same time.
  const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  const char* data = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    const ssize_t written = ::write(fd, data, left);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) break;
    data += written;
    left -= static_cast<std::size_t>(written);
  }
  ::close(fd);
}

}  // namespace

IntroSound::IntroSound(platform::Platform& platform) : platform_(platform) {}

IntroSound::~IntroSound() {
  if (fader_) fader_->invalidate();
}

bool IntroSound::enabled() const {
  return platform_.defaults.boolForKey(enabledKey).value_or(true);
}

void IntroSound::setEnabled(bool on) { platform_.defaults.setBool(enabledKey, on); }

bool IntroSound::ensembleLaunch() {
  if (!ensembleLaunch_) {
    const auto arguments = platform_.environment.arguments();
    ensembleLaunch_ =
        std::find(arguments.begin(), arguments.end(), ensembleFlag) != arguments.end();
  }
  return *ensembleLaunch_;
}

void IntroSound::setEnsembleLaunch(bool on) { ensembleLaunch_ = on; }

void IntroSound::play() {
  // When the whole suite opens at once, a chorus of intro sounds would be noise; only the first
  // intro of such a launch stays quiet, a replay later in the run plays.
  if (ensembleLaunch()) {
    setEnsembleLaunch(false);
    note("quiet (opened by Open All)");
    return;
  }
  if (!enabled()) {
    note("off in the app menu");
    return;
  }
  const auto resource = platform_.bundle.resource(resourceName, resourceExtension);
  if (!resource) {
    note(std::string("no ") + resourceName + "." + resourceExtension + " in the app");
    return;
  }

  if (fader_) fader_->invalidate();
  if (sound_) sound_->stop();

  sound_ = platform_.sounds.load(*resource);
  bool playing = false;
  if (sound_) {
    sound_->setVolume(1.0f);
    playing = sound_->play();
  }
  note("play " + resource->filename().string() + ": " + (playing ? "playing" : "FAILED"));
}

void IntroSound::fadeOut(double seconds) {
  if (!sound_ || !sound_->isPlaying()) {
    release();
    return;
  }
  note("fading out after " + oneDecimal(sound_->currentTime()) + "s");

  // Each fade counts its own steps and acts on the sound that was playing when it began. It
  // does not keep that sound alive: play() replaces it, and then this fade has nothing left.
  auto step = std::make_shared<int>(0);
  auto self = std::make_shared<std::weak_ptr<platform::Timer>>();
  std::weak_ptr<platform::Sound> fading = sound_;

  if (fader_) fader_->invalidate();
  // The fade belongs to this object, which invalidates it when it goes, so `this` is safe.
  fader_ = platform_.mainQueue.scheduleRepeating(
      std::max(0.0, seconds / fadeSteps), [this, step, self, fading] {
        auto sound = fading.lock();
        if (sound) {
          const int k = ++*step;
          const double volume = std::max(0.0, 1.0 - static_cast<double>(k) / fadeSteps);
          sound->setVolume(static_cast<float>(volume));
          if (k < fadeSteps) return;
          sound->stop();
        }
        if (auto timer = self->lock()) timer->invalidate();
        release();
      });
  *self = fader_;
}

void IntroSound::release() {
  // Its player holds decoders, buffers and an audio connection for as long as it lives, and
  // the intro plays once a launch.
  if (sound_ && !sound_->isPlaying()) sound_.reset();
}

void IntroSound::note(const platform::Environment& environment, const platform::Bundle& bundle,
                      const std::string& message) {
  const std::filesystem::path folder = environment.homeDirectory() / "Library/Logs/Marlwick";
  files::createDirectories(folder);
  const std::string line =
      logDate(environment.now()) + " " + bundle.identifier().value_or("?") + " " + message + "\n";
  appendLine(folder / "intro-sound.log", line);
}

void IntroSound::note(const std::string& message) const {
  note(platform_.environment, platform_.bundle, message);
}

}  // namespace mw
