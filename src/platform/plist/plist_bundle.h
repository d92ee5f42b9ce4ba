#pragma once

#include <sys/types.h>

#include <filesystem>
#include <mutex>
#include <set>
#include <string>

#include "platform/bundle.h"

namespace mw::plist {

// The installed bundle: `share/marlwick-studio/` beside the program's `bin/`, with its
// Info.plist read afresh on every lookup, and helper tools in `libexec/marlwick-studio/`.
//
// The bundle's Info.plist belongs to the installation: root's in a package, shared by every
// user and replaced by upgrades. So that each user can point the program at their own Studio
// without root, the keys that say where the Studio is (MWStudioDir, MWPython, MWHosts) are
// also read from the user's own Info.plist (userInfoPlistPath()), after the bundle's: a key
// present there wins over the bundle's, whatever its type, key by key. The user's file decides
// what the Studio service runs, so it is read only when nobody else could have written it (no
// link at its name, the user's, not writable by others, in folders of the user's; the rule:
// common/trusted_files.h). A file that is refused or cannot be read is ignored, and standard
// error says why, once for each reason.
class PlistBundle : public platform::Bundle {
 public:
  // `root` is the install prefix (the folder that holds bin/, share/ and libexec/); the user's
  // settings are read from userInfoPlistPath().
  explicit PlistBundle(std::filesystem::path root);
  // The same with the user's settings read from `userInfoPlist` (empty: none), owned by the
  // user `userId` whose home folder is `home`.
  PlistBundle(std::filesystem::path root, std::filesystem::path userInfoPlist, uid_t userId,
              std::filesystem::path home);
  // The prefix of the running program, found from its own executable's path.
  static std::filesystem::path rootOfRunningProgram();
  // $XDG_CONFIG_HOME/marlwick-studio/Info.plist, by default ~/.config/marlwick-studio/Info.plist.
  // A relative XDG_CONFIG_HOME is ignored, as the XDG base-directory rules say. Empty when
  // there is no home folder.
  static std::filesystem::path userInfoPlistPath();

  std::optional<platform::InfoValue> infoValue(const std::string& key) const override;
  std::optional<std::string> identifier() const override;
  std::optional<std::filesystem::path> resource(const std::string& name,
                                                const std::string& extension) const override;
  std::filesystem::path helperTool(const std::string& name) const override;

  std::filesystem::path resourceDirectory() const;
  std::filesystem::path infoPlistPath() const { return resourceDirectory() / "Info.plist"; }
  const std::filesystem::path& userInfoPlist() const { return userInfoPlist_; }

 private:
  // The user's entry for `key`: nothing when the file or the key is not there, or the file
  // is refused.
  std::optional<platform::InfoValue> userValue(const std::string& key) const;
  void complainOnce(const std::string& reason) const;

  std::filesystem::path root_;
  std::filesystem::path userInfoPlist_;
  uid_t userId_;
  std::filesystem::path home_;
  mutable std::mutex complaintsLock_;
  mutable std::set<std::string> complaints_;  // the reasons already given
};

}  // namespace mw::plist
