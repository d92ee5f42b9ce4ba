#include <glib/gstdio.h>

#include <string>

#include "platform/gtk/gtk_backend.h"
#include "platform/gtk/web_sandbox.h"
#include "platform/plist/plist_bundle.h"

namespace mw::gtk {

WebEngine::WebEngine(const EngineProxies& proxies, SandboxTrial& sandbox) {
  const std::string data = std::string(g_get_user_data_dir()) + "/marlwick-studio";
  const std::string cache = std::string(g_get_user_cache_dir()) + "/marlwick-studio";
  g_mkdir_with_parents(data.c_str(), 0700);
  dataManager_ = GObjectPtr<WebKitWebsiteDataManager>::adopt(webkit_website_data_manager_new(
      "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr));
  proxies.apply(dataManager_.get());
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
