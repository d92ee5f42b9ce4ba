#pragma once

#include <glib.h>

#include <filesystem>
#include <functional>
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
//
// A write that fails (a full disk, a read-only home) loses nothing: the values stay in effect
// in memory and are written with the next change, by flush(), and at the latest when the
// object goes, as the program quits. The first failure of a run is told once: one line on
// standard error, and the notice handler, for the user to see.
//
// A settings folder that another user could change (see files::whyNotTrusted) is not used
// for the run: nothing is read from it, the defaults apply, and changes stay in memory.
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

  // Writes the values that could not be written before; true when nothing is left unsaved.
  bool flush();
  bool unsaved() const { return unsaved_; }
  // Called once, at the first write of the run that fails, with a one-line notice for the
  // user. Never called from the destructor.
  void setSaveFailureHandler(std::function<void(const std::string& notice)> handler) {
    saveFailed_ = std::move(handler);
  }
  static constexpr const char* saveFailedNotice =
      "Settings could not be saved. They stay in effect and are saved as soon as the disk "
      "allows.";
  static constexpr const char* distrustedNotice =
      "Settings are not saved: other users can change their folder. They stay in effect "
      "until you quit.";
  // Why the settings folder is not used, when it is not.
  const std::optional<std::string>& distrusted() const { return distrusted_; }

 private:
  bool save();
  // `distrusted`: the folder is not used, rather than the disk refusing the write.
  void reportFailure(const std::string& reason, bool distrusted = false);

  std::filesystem::path path_;
  GKeyFile* file_;  // owned
  // The file on disk could not be read whole: it is moved aside before it is replaced.
  bool damaged_ = false;
  // Values in memory that the file does not have yet.
  bool unsaved_ = false;
  bool failureReported_ = false;
  std::optional<std::string> distrusted_;
  std::function<void(const std::string&)> saveFailed_;
};

}  // namespace mw::glib
