#pragma once

// The web engine's proxies: the same decisions as the URL loader's, loopback always direct.
//
// The engine is left in its default proxy mode, where its network process asks GIO's default
// proxy resolver about every connection, and so follows the desktop's settings, PAC scripts
// and the environment as they change. That mode takes no hosts to keep direct, so the program
// makes GIO's default resolver its own loopback-direct one (gio/loopback_direct_resolver.h),
// in this process and in the engine's, which inherit this process's environment. Without
// that module the engine is given no proxy at all: a proxy it could not keep loopback away
// from might receive the login.

#include <gio/gio.h>
#include <webkit2/webkit2.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace mw::gtk {

class EngineProxies {
 public:
  // Points GIO, in this process's environment, at the module folder of the program's
  // installation and at the loopback-direct resolver in it. Must run before GIO first loads
  // its modules (before gtk_init), so that this process makes the choice the engine's
  // processes will make.
  explicit EngineProxies(const std::filesystem::path& moduleFolder);

  // Whether GIO's default resolver here is the loopback-direct one, in which case the
  // engine's network process, with the same environment and modules, chooses it too.
  static bool loopbackDirectInUse();

  // Gives the engine its proxy mode: the default one when the loopback-direct resolver is in
  // use, else none (said once on standard error).
  void apply(WebKitWebsiteDataManager* manager) const;

  // Gives a program started through `context` the user's own values of the variables set
  // here, so that it never loads the program's module.
  void restoreForOtherPrograms(GAppLaunchContext* context) const;

 private:
  // The variables changed, each with the user's own value (none when it was not set).
  std::vector<std::pair<std::string, std::optional<std::string>>> userValues_;
};

}  // namespace mw::gtk
