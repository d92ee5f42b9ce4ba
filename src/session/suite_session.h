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
  // from the file has been installed and confirmed, false otherwise. A copy to the file that
  // failed earlier is tried again first, and while the file still holds what this session
  // last saw there, its stale value is not copied back over the store's newer one.
  void adopt(std::function<void(bool)> done);
  void cookiesDidChange(platform::CookieStore& store) override;
  // Writes (or deletes) the file now if an earlier copy to it failed; the application calls
  // this as it quits. Returns false while the copy still cannot be made.
  bool flush();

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
  // True once the file holds `value` (or, with no value, is gone).
  bool share(const std::optional<std::string>& value) const;
  // Copies the store's value to the file; on success it counts as shared, otherwise it
  // stays pending.
  void copyOut(const std::optional<std::string>& current);

  platform::CookieStore& store_;
  const platform::Environment& environment_;
  std::string host_ = "127.0.0.1";
  // The value last copied or observed in either direction; a copy to the file counts only
  // once the file has it.
  std::optional<std::string> known_;
  // A store value whose copy to the file failed (no value inside: a deletion that failed).
  std::optional<std::optional<std::string>> pending_;
  // The file's value as this session last read or wrote it. While it still reads so, nobody
  // else has written the file since, and a pending copy is newer than what the file holds.
  std::optional<std::string> fileSeen_;
  bool ready_ = false;
  // Cookie-store callbacks are guarded by this, so none touches a session that has gone.
  Lifetime lifetime_;
};

}  // namespace mw
