#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/lifetime.h"
#include "platform/cookie_store.h"
#include "platform/environment.h"

namespace mw {

// Keeps the suite's login cookie in the web view's cookie store and the suite-session file,
// which the suite's other applications read and write, in step in both directions.
class SuiteSession : public platform::CookieStoreObserver {
 public:
  static constexpr const char* cookieName = "dadezaz";

  SuiteSession(platform::CookieStore& store, const platform::Environment& environment);
  ~SuiteSession() override;
  SuiteSession(const SuiteSession&) = delete;
  SuiteSession& operator=(const SuiteSession&) = delete;

  // Copies the file's value into the store when it differs; `done` gets true once a cookie
  // from the file has been installed and confirmed, false otherwise.
  void adopt(std::function<void(bool)> done);
  void cookiesDidChange(platform::CookieStore& store) override;

  // The suite cookie for `host` in a list of the store's cookies: the first "dadezaz" cookie,
  // in the store's own order, whose domain is that host.
  static const platform::Cookie* suiteCookie(const std::vector<platform::Cookie>& cookies,
                                             const std::string& host);

  const std::string& host() const { return host_; }
  void setHost(std::string host) { host_ = std::move(host); }
  bool ready() const { return ready_; }
  const std::optional<std::string>& known() const { return known_; }
  std::filesystem::path file() const;

 private:
  std::optional<std::string> shared() const;
  void share(const std::optional<std::string>& value) const;

  platform::CookieStore& store_;
  const platform::Environment& environment_;
  std::string host_ = "127.0.0.1";
  std::optional<std::string> known_;
  bool ready_ = false;
  // Cookie-store callbacks are guarded by this, so none touches a session that has gone.
  Lifetime lifetime_;
};

}  // namespace mw
