#include "platform/gtk/engine_proxies.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/gio/loopback_direct_resolver.h"

namespace mw::gtk {

namespace {

constexpr char kExtraModules[] = "GIO_EXTRA_MODULES";
constexpr char kUseResolver[] = "GIO_USE_PROXY_RESOLVER";

std::optional<std::string> variable(const char* name) {
  const char* value = std::getenv(name);
  if (!value) return std::nullopt;
  return std::string(value);
}

}  // namespace

EngineProxies::EngineProxies(const std::filesystem::path& moduleFolder) {
  // The user's own values. A second set-up in the same process (a second platform) finds the
  // first one's, and takes them apart again.
  std::string userModules;
  const std::string ours = moduleFolder.string();
  if (const auto modules = variable(kExtraModules)) {
    std::string rest = *modules;
    while (!rest.empty()) {
      const auto colon = rest.find(':');
      const std::string folder = rest.substr(0, colon);
      if (folder != ours) userModules += (userModules.empty() ? "" : ":") + folder;
      rest = colon == std::string::npos ? "" : rest.substr(colon + 1);
    }
  }
  auto userResolver = variable(kUseResolver);
  if (userResolver == gio::kLoopbackDirectResolver) userResolver.reset();
  userValues_ = {{kExtraModules, userModules.empty() ? std::nullopt : std::optional(userModules)},
                 {kUseResolver, userResolver}};

  // Without the module (an installation that lost it), GIO is left alone: naming a resolver
  // it cannot find would only make it complain.
  std::error_code error;
  if (!std::filesystem::is_regular_file(moduleFolder / gio::kLoopbackDirectModuleFile, error))
    return;
  // The program's folder first; the user's own extra modules stay available.
  ::setenv(kExtraModules, (userModules.empty() ? ours : ours + ":" + userModules).c_str(), 1);
  // Named, so that no other resolver is chosen before it, whatever its priority. The one it
  // passes questions on to is chosen as GIO chooses by itself.
  ::setenv(kUseResolver, gio::kLoopbackDirectResolver, 1);
}

bool EngineProxies::loopbackDirectInUse() {
  GProxyResolver* resolver = g_proxy_resolver_get_default();
  return resolver &&
         std::strcmp(G_OBJECT_TYPE_NAME(resolver), gio::kLoopbackDirectResolverType) == 0;
}

void EngineProxies::apply(WebKitWebsiteDataManager* manager) const {
  if (loopbackDirectInUse()) {
    webkit_website_data_manager_set_network_proxy_settings(
        manager, WEBKIT_NETWORK_PROXY_MODE_DEFAULT, nullptr);
    return;
  }
  std::fprintf(stderr,
               "marlwick-studio: the program's proxy module (%s) did not load, so web pages "
               "use no proxy: the engine could not be kept from sending loopback to one\n",
               gio::kLoopbackDirectResolver);
  webkit_website_data_manager_set_network_proxy_settings(
      manager, WEBKIT_NETWORK_PROXY_MODE_NO_PROXY, nullptr);
}

void EngineProxies::restoreForOtherPrograms(GAppLaunchContext* context) const {
  if (!context) return;
  for (const auto& [name, value] : userValues_) {
    if (value)
      g_app_launch_context_setenv(context, name.c_str(), value->c_str());
    else
      g_app_launch_context_unsetenv(context, name.c_str());
  }
}

}  // namespace mw::gtk
