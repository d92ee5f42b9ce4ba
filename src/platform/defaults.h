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
};

}  // namespace mw::platform
