#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "platform/sound.h"

namespace mw::gtk {

// Sounds played with GStreamer's playbin.
class GstSoundFactory : public platform::SoundFactory {
 public:
  // `audioSink` is a gst-launch style description of the output element. The default picks
  // the desktop's audio output; when that finds no real device, playing reports failure.
  explicit GstSoundFactory(std::string audioSink = "autoaudiosink");

  std::shared_ptr<platform::Sound> load(const std::filesystem::path& file) override;

 private:
  std::string audioSink_;
};

}  // namespace mw::gtk
