/*
 * Wraps the web context's cookie manager as the seam's cookie store and converts libsoup cookies
 * to seam cookies. Reads and writes use the manager's asynchronous calls; each passes a heap
 * Request holding a weak reference to the store and the caller's completion, and the callback
 * frees it. The manager's "changed" signal is passed on to every registered observer.
 */
#include <algorithm>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "platform/gtk/gtk_backend.h"

namespace mw::gtk {

namespace {

// Missing name, value or domain become empty strings, and a missing path becomes "/". With no
// expiry date, `expires` stays unset. Any same-site policy other than Strict or Lax maps to None.
platform::Cookie toCookie(SoupCookie* c) {
  platform::Cookie cookie;
  cookie.name = soup_cookie_get_name(c) ? soup_cookie_get_name(c) : "";
  cookie.value = soup_cookie_get_value(c) ? soup_cookie_get_value(c) : "";
  cookie.domain = soup_cookie_get_domain(c) ? soup_cookie_get_domain(c) : "";
  cookie.path = soup_cookie_get_path(c) ? soup_cookie_get_path(c) : "/";
  // Only whole Unix seconds are kept, so a sub-second part of the expiry is dropped.
  if (GDateTime* expires = soup_cookie_get_expires(c))
    cookie.expires = static_cast<double>(g_date_time_to_unix(expires));
  cookie.httpOnly = soup_cookie_get_http_only(c);
  cookie.secure = soup_cookie_get_secure(c);
  switch (soup_cookie_get_same_site_policy(c)) {
    case SOUP_SAME_SITE_POLICY_STRICT:
      cookie.sameSite = platform::SameSite::Strict;
      break;
    case SOUP_SAME_SITE_POLICY_LAX:
      cookie.sameSite = platform::SameSite::Lax;
      break;
    default:
      cookie.sameSite = platform::SameSite::None;
  }
  return cookie;
}

}  // namespace

// The web context's cookie manager as the seam's cookie store. Its asynchronous answers
// arrive on the main context; each carries a weak reference so none reaches a store that has
// gone.
class GtkCookieStore final : public platform::CookieStore,
                             public std::enable_shared_from_this<GtkCookieStore> {
 public:
  // The store holds its own reference to the manager, so the manager outlives the signal
  // connection. The destructor disconnects the handler before `this` goes.
  explicit GtkCookieStore(WebKitCookieManager* manager)
      : manager_(GObjectPtr<WebKitCookieManager>::retain(manager)) {
    g_signal_connect(manager_.get(), "changed",
                     G_CALLBACK(+[](WebKitCookieManager*, gpointer self) {
                       static_cast<GtkCookieStore*>(self)->changed();
                     }),
                     this);
  }
  ~GtkCookieStore() override { g_signal_handlers_disconnect_by_data(manager_.get(), this); }

  void getAllCookies(
      std::function<void(std::optional<std::vector<platform::Cookie>>)> done) override {
    struct Request {
      std::weak_ptr<GtkCookieStore> store;
      std::function<void(std::optional<std::vector<platform::Cookie>>)> done;
    };
    webkit_cookie_manager_get_all_cookies(
        manager_.get(), nullptr,
        +[](GObject* source, GAsyncResult* result, gpointer data) {
          // Taking back the Request allocated below frees it on every path, the early error return
          // included.
          std::unique_ptr<Request> request(static_cast<Request*>(data));
          g_autoptr(GError) error = nullptr;
          GList* list = webkit_cookie_manager_get_all_cookies_finish(WEBKIT_COOKIE_MANAGER(source),
                                                                     result, &error);
          // An empty store answers with no list and no error; an error is no answer at all.
          if (error) {
            // The completion runs only while the store still exists; otherwise it is dropped
            // without being called, even with nullopt.
            if (request->store.lock()) request->done(std::nullopt);
            return;
          }
          std::vector<platform::Cookie> cookies;
          for (GList* l = list; l; l = l->next)
            cookies.push_back(toCookie(static_cast<SoupCookie*>(l->data)));
          // The finished call hands over the list and every cookie in it, so both are freed once
          // the cookies are copied.
          g_list_free_full(list, reinterpret_cast<GDestroyNotify>(soup_cookie_free));
          if (request->store.lock()) request->done(std::move(cookies));
        },
        new Request{weak_from_this(), std::move(done)});
  }

  void setCookie(const platform::Cookie& cookie, std::function<void(bool)> done) override {
    // A max-age of -1 gives no lifetime of its own; only an expiry set below makes the cookie
    // outlast the session.
    SoupCookie* c = soup_cookie_new(cookie.name.c_str(), cookie.value.c_str(),
                                    cookie.domain.c_str(), cookie.path.c_str(), -1);
    if (cookie.expires) {
      // The cast drops fractions: an expiry of 1700000000.9 is stored as 1700000000.
      GDateTime* expires = g_date_time_new_from_unix_utc(static_cast<gint64>(*cookie.expires));
      soup_cookie_set_expires(c, expires);
      g_date_time_unref(expires);
    }
    soup_cookie_set_http_only(c, cookie.httpOnly);
    soup_cookie_set_secure(c, cookie.secure);
    soup_cookie_set_same_site_policy(
        c, cookie.sameSite == platform::SameSite::Strict ? SOUP_SAME_SITE_POLICY_STRICT
           : cookie.sameSite == platform::SameSite::Lax  ? SOUP_SAME_SITE_POLICY_LAX
                                                         : SOUP_SAME_SITE_POLICY_NONE);
    struct Request {
      std::weak_ptr<GtkCookieStore> store;
      std::function<void(bool)> done;
    };
    webkit_cookie_manager_add_cookie(
        manager_.get(), c, nullptr,
        +[](GObject* source, GAsyncResult* result, gpointer data) {
          std::unique_ptr<Request> request(static_cast<Request*>(data));
          // The error is discarded; the caller learns only whether the cookie was stored.
          const bool stored = webkit_cookie_manager_add_cookie_finish(WEBKIT_COOKIE_MANAGER(source),
                                                                      result, nullptr) != FALSE;
          if (request->store.lock()) request->done(stored);
        },
        new Request{weak_from_this(), std::move(done)});
    soup_cookie_free(c);
  }

  void addObserver(platform::CookieStoreObserver* observer) override {
    observers_.push_back(observer);
  }
  void removeObserver(platform::CookieStoreObserver* observer) override {
    std::erase(observers_, observer);
  }

 private:
  // Walks a copy, so observers may add or remove observers during the callback. The find skips any
  // observer that an earlier one removed in the same round.
  void changed() {
    auto current = observers_;
    for (auto* observer : current)
      if (std::find(observers_.begin(), observers_.end(), observer) != observers_.end())
        observer->cookiesDidChange(*this);
  }

  GObjectPtr<WebKitCookieManager> manager_;
  std::vector<platform::CookieStoreObserver*> observers_;
};

// The store must be owned by a shared_ptr. Otherwise weak_from_this is empty, every lock fails,
// and no completion ever runs.
std::shared_ptr<platform::CookieStore> makeCookieStore(WebKitCookieManager* manager) {
  return std::make_shared<GtkCookieStore>(manager);
}

}  // namespace mw::gtk
