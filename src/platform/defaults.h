#pragma once

#include <optional>
#include <string>

namespace mw::platform {

// The user's persistent settings.
class Defaults {
 public:
  virtual ~Defaults() = default;
  // No value when the key is missing or holds something other than a Boolean.
  virtual std::optional<bool> boolForKey(const std::string& key) const = 0;
  virtual void setBool(const std::string& key, bool value) = 0;
  // A window's frame saved under its autosave name, as the window code writes it.
  virtual std::optional<std::string> windowFrame(const std::string& name) const = 0;
  virtual void setWindowFrame(const std::string& name, const std::string& frame) = 0;
};

}  // namespace mw::platform
