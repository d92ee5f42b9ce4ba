#pragma once

#include <filesystem>
#include <memory>

namespace mw::platform {

class Sound {
 public:
  virtual ~Sound() = default;
  virtual void setVolume(float volume) = 0;
  // Starts playing from the current position; false when playing could not start.
  virtual bool play() = 0;
  virtual void stop() = 0;
  virtual bool isPlaying() const = 0;
  virtual double currentTime() const = 0;
};

class SoundFactory {
 public:
  virtual ~SoundFactory() = default;
  // No sound when the file cannot be opened as one.
  virtual std::shared_ptr<Sound> load(const std::filesystem::path& file) = 0;
};

}  // namespace mw::platform
