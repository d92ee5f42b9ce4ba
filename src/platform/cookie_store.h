#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace mw::platform {

enum class SameSite { None, Lax, Strict };

struct Cookie {
  std::string name;
  std::string value;
  std::string domain;
  std::string path = "/";
  std::optional<double> expires;  // seconds since the Unix epoch; none for a session cookie
  bool httpOnly = false;
  bool secure = false;
  SameSite sameSite = SameSite::None;

  bool operator==(const Cookie&) const = default;
};

class CookieStore;

class CookieStoreObserver {
 public:
  virtual ~CookieStoreObserver() = default;
  virtual void cookiesDidChange(CookieStore& store) = 0;
};

// The web view's cookie store. Every callback runs on the main thread.
class CookieStore {
 public:
  virtual ~CookieStore() = default;
  // Every cookie of the store, in its own order; no value when the store could not list
  // them, which is not the same as an empty store.
  virtual void getAllCookies(std::function<void(std::optional<std::vector<Cookie>>)> done) = 0;
  // Adds the cookie, replacing one with the same name, domain and path; `done` tells whether
  // the store took it.
  virtual void setCookie(const Cookie& cookie, std::function<void(bool)> done) = 0;
  // Observers are referred to weakly and must remove themselves before they go.
  virtual void addObserver(CookieStoreObserver* observer) = 0;
  virtual void removeObserver(CookieStoreObserver* observer) = 0;
};

}  // namespace mw::platform
