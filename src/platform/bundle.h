#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace mw::platform {

// A value of the bundle's information dictionary. Only strings carry their text; every other
// kind (number, Boolean, array, ...) is reported as Other.
struct InfoValue {
  enum class Kind { String, Other };
  Kind kind = Kind::Other;
  std::string text;
};

// The application's bundle: its information dictionary and its resources.
class Bundle {
 public:
  virtual ~Bundle() = default;
  // Read afresh on every call, so an edited Info.plist takes effect without a restart.
  virtual std::optional<InfoValue> infoValue(const std::string& key) const = 0;
  virtual std::optional<std::string> identifier() const = 0;
  virtual std::optional<std::filesystem::path> resource(const std::string& name,
                                                        const std::string& extension) const = 0;
  // A helper program shipped with the application (the launchctl stand-in).
  virtual std::filesystem::path helperTool(const std::string& name) const = 0;
};

}  // namespace mw::platform
