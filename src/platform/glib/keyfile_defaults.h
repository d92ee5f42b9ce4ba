#pragma once

#include <glib.h>

#include <filesystem>
#include <optional>
#include <string>

#include "platform/defaults.h"

namespace mw::glib {

// The user's settings and saved window frames in one key file (GLib's .ini-like format).
//
// The file is read once, when the object is made, and then kept in memory; a change is
// written back at once, atomically (a temporary file renamed over the old one), and only
// when it changes something. A file damaged by hand or by a crash keeps every line that can
// still be read; the damaged original is set aside beside it as "<name>.bad" before the
// first write, so nothing the user had is lost silently.
class KeyFileDefaults : public platform::Defaults {
 public:
  // The settings of the file at `path`; a missing file is an empty one.
  explicit KeyFileDefaults(std::filesystem::path path);
  // The usual place: $XDG_CONFIG_HOME/marlwick-studio/defaults.conf.
  KeyFileDefaults();
  ~KeyFileDefaults() override;
  KeyFileDefaults(const KeyFileDefaults&) = delete;
  KeyFileDefaults& operator=(const KeyFileDefaults&) = delete;

  std::optional<bool> boolForKey(const std::string& key) const override;
  void setBool(const std::string& key, bool value) override;
  std::optional<std::string> windowFrame(const std::string& name) const override;
  void setWindowFrame(const std::string& name, const std::string& frame) override;

  const std::filesystem::path& path() const { return path_; }

 private:
  void save();

  std::filesystem::path path_;
  GKeyFile* file_;  // owned
  // The file on disk could not be read whole: it is moved aside before it is replaced.
  bool damaged_ = false;
};

}  // namespace mw::glib
