#include <glib/gstdio.h>

#include <string>
#include <vector>

#include "platform/gtk/gtk_backend.h"
#include "platform/gtk/web_sandbox.h"
#include "platform/plist/plist_bundle.h"

namespace mw::gtk {

namespace {

// The engine's proxies, from the same reading of the environment the URL loader follows, so
// that the probe of a server and the page load that follows take the same route. The
// settings are always given explicitly: left at the engine's default, it would ask the
// desktop's proxy resolver, which may send loopback (and the login with it) to a proxy.
void applyProxies(WebKitWebsiteDataManager* manager, const posix::ProxySettings& proxies) {
  if (proxies.allDirect()) {
    webkit_website_data_manager_set_network_proxy_settings(
        manager, WEBKIT_NETWORK_PROXY_MODE_NO_PROXY, nullptr);
    return;
  }
  std::vector<std::string> direct = posix::ProxySettings::loopback();
  direct.insert(direct.end(), proxies.direct.begin(), proxies.direct.end());
  std::vector<const char*> ignore;
  for (const auto& host : direct) ignore.push_back(host.c_str());
  ignore.push_back(nullptr);
  // No default proxy: a scheme without one of its own is reached directly, as libcurl does.
  WebKitNetworkProxySettings* settings = webkit_network_proxy_settings_new(nullptr, ignore.data());
  if (proxies.http)
    webkit_network_proxy_settings_add_proxy_for_scheme(settings, "http", proxies.http->c_str());
  if (proxies.https)
    webkit_network_proxy_settings_add_proxy_for_scheme(settings, "https", proxies.https->c_str());
  webkit_website_data_manager_set_network_proxy_settings(manager, WEBKIT_NETWORK_PROXY_MODE_CUSTOM,
                                                         settings);
  webkit_network_proxy_settings_free(settings);
}

}  // namespace

WebEngine::WebEngine(const posix::ProxySettings& proxies, SandboxTrial& sandbox) {
  const std::string data = std::string(g_get_user_data_dir()) + "/marlwick-studio";
  const std::string cache = std::string(g_get_user_cache_dir()) + "/marlwick-studio";
  g_mkdir_with_parents(data.c_str(), 0700);
  dataManager_ = GObjectPtr<WebKitWebsiteDataManager>::adopt(webkit_website_data_manager_new(
      "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr));
  applyProxies(dataManager_.get(), proxies);
  context_ = GObjectPtr<WebKitWebContext>::adopt(
      webkit_web_context_new_with_website_data_manager(dataManager_.get()));
  // Of the program's own files, the web processes see only its resources (the intro page and
  // what it loads), read-only.
  const auto resources =
      plist::PlistBundle(plist::PlistBundle::rootOfRunningProgram()).resourceDirectory();
  enableSandbox(context_.get(), {resources}, sandbox);
  // Cookies survive restarts, like the default data store of a browser.
  webkit_cookie_manager_set_persistent_storage(cookieManager(), (data + "/cookies.sqlite").c_str(),
                                               WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
}

std::shared_ptr<platform::CookieStore> WebEngine::cookieStore() {
  if (!cookieStore_) cookieStore_ = makeCookieStore(cookieManager());
  return cookieStore_;
}

WebKitCookieManager* WebEngine::cookieManager() const {
  return webkit_web_context_get_cookie_manager(context_.get());
}

}  // namespace mw::gtk
