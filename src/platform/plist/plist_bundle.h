#pragma once

#include "platform/bundle.h"

namespace mw::plist {

// The installed bundle: `share/marlwick-studio/` beside the program's `bin/`, with its
// Info.plist read afresh on every lookup, and helper tools in `libexec/marlwick-studio/`.
class PlistBundle : public platform::Bundle {
 public:
  // `root` is the install prefix (the folder that holds bin/, share/ and libexec/).
  explicit PlistBundle(std::filesystem::path root);
  // The prefix of the running program, found from its own executable's path.
  static std::filesystem::path rootOfRunningProgram();

  std::optional<platform::InfoValue> infoValue(const std::string& key) const override;
  std::optional<std::string> identifier() const override;
  std::optional<std::filesystem::path> resource(const std::string& name,
                                                const std::string& extension) const override;
  std::filesystem::path helperTool(const std::string& name) const override;

  std::filesystem::path resourceDirectory() const;
  std::filesystem::path infoPlistPath() const { return resourceDirectory() / "Info.plist"; }

 private:
  std::filesystem::path root_;
};

}  // namespace mw::plist
