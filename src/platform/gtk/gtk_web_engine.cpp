/*
 * Builds the one web context that every web view shares. It joins a website data manager rooted in
 * per-user data and cache folders, the proxies, the web-process sandbox with its read-only
 * folders, and SQLite cookie storage in the data folder.
 */
#include <glib/gstdio.h>

#include <filesystem>
#include <string>

#include "platform/gtk/gtk_backend.h"
#include "platform/gtk/web_process/free_memory.h"
#include "platform/gtk/web_sandbox.h"
#include "platform/plist/plist_bundle.h"

namespace mw::gtk {

WebEngine::WebEngine(const EngineProxies& proxies, SandboxTrial& sandbox) {
  const std::string data = std::string(g_get_user_data_dir()) + "/marlwick-studio";
  const std::string cache = std::string(g_get_user_cache_dir()) + "/marlwick-studio";
  // Made with mode 0700 so that only the user can read the cookies and site data kept there.
  g_mkdir_with_parents(data.c_str(), 0700);
  dataManager_ = GObjectPtr<WebKitWebsiteDataManager>::adopt(webkit_website_data_manager_new(
      "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr));
  proxies.apply(dataManager_.get());
  context_ = GObjectPtr<WebKitWebContext>::adopt(
      webkit_web_context_new_with_website_data_manager(dataManager_.get()));
  // Of the program's own files, the web processes see only its resources (the intro page and
  // what it loads) and its extension of them, read-only.
  const auto root = plist::PlistBundle::rootOfRunningProgram();
  const auto resources = plist::PlistBundle(root).resourceDirectory();
  std::vector<std::filesystem::path> readOnly{resources};
  const std::filesystem::path extensions = root / MW_WEB_PROCESS_DIR;
  std::error_code missing;
  // An error while checking counts as a missing file. Without the extension file, no extension
  // folder is set and none is opened to the sandbox.
  if (std::filesystem::is_regular_file(extensions / web_process::kExtensionFile, missing)) {
    webkit_web_context_set_web_extensions_directory(context_.get(), extensions.c_str());
    readOnly.push_back(extensions);
  }
  enableSandbox(context_.get(), readOnly, sandbox);
  // Cookies survive restarts, like the default data store of a browser.
  webkit_cookie_manager_set_persistent_storage(cookieManager(), (data + "/cookies.sqlite").c_str(),
                                               WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
}

std::shared_ptr<platform::CookieStore> WebEngine::cookieStore() {
  // Made on the first call; every later call returns the same store.
  if (!cookieStore_) cookieStore_ = makeCookieStore(cookieManager());
  return cookieStore_;
}

WebKitCookieManager* WebEngine::cookieManager() const {
  return webkit_web_context_get_cookie_manager(context_.get());
}

}  // namespace mw::gtk
