#include "session/suite_session.h"

#include <sys/types.h>

#include <utility>
#include <vector>

#include "common/files.h"
#include "common/text.h"
#include "common/url.h"

namespace mw {

namespace {

// The installed login lives for 30 days from the moment it is copied in, however old the
// file's value is; every later copy with a different value renews it.
constexpr double cookieLifetimeSeconds = 2592000;

// Longer values are damage rather than a login, and engines refuse such cookies anyway.
constexpr std::size_t maxCookieValueBytes = 4096;
// The file holds one value and perhaps some white space around it.
constexpr std::size_t maxFileBytes = 2 * maxCookieValueBytes;
// The file holds a login: only its owner may read it.
constexpr mode_t fileMode = 0600;

// The file is shared with other applications and may hold anything. A value that could not
// travel in a Cookie header unchanged is not installed, so it can neither break the header
// nor smuggle in further cookies or attributes.
bool isCookieValue(const std::string& value) {
  if (value.empty() || value.size() > maxCookieValueBytes) return false;
  if (!text::isValidUtf8(value)) return false;
  for (unsigned char c : value) {
    if (c < 0x20 || c == 0x7F) return false;
    if (c == ' ' || c == ';' || c == ',' || c == '"' || c == '\\') return false;
  }
  return true;
}

}  // namespace

// The engine reports domains in lower case while a host chosen by the user or listed in the
// bundle may not be, so letters are compared without regard to case; a leading-dot domain is a
// different domain and never matches.
const platform::Cookie* SuiteSession::suiteCookie(const std::vector<platform::Cookie>& cookies,
                                                  const std::string& host) {
  for (const auto& cookie : cookies)
    if (cookie.name == cookieName && sameHost(cookie.domain, host)) return &cookie;
  return nullptr;
}

SuiteSession::SuiteSession(platform::CookieStore& store, const platform::Environment& environment)
    : store_(store), environment_(environment) {
  store_.addObserver(this);
}

SuiteSession::~SuiteSession() { store_.removeObserver(this); }

std::filesystem::path SuiteSession::file() const {
  return environment_.homeDirectory() / "Library/Application Support/Marlwick/suite-session";
}

void SuiteSession::adopt(std::function<void(bool)> done) {
  store_.getAllCookies(lifetime_.guard(
      [this, done = std::move(done)](std::optional<std::vector<platform::Cookie>> listed) mutable {
        // A store that could not list its cookies says nothing about the login: nothing is
        // copied either way and nothing is remembered as seen. The session does not become
        // ready either, since the file's value has not been weighed against the store yet.
        if (!listed) {
          done(false);
          return;
        }
        const std::vector<platform::Cookie>& cookies = *listed;
        // The host is read now, not when adopt() was called: use() may have moved on meanwhile.
        const platform::Cookie* current = suiteCookie(cookies, host_);
        const std::optional<std::string> currentValue =
            current ? std::optional<std::string>(current->value) : std::nullopt;
        std::optional<std::string> fileValue = shared();
        const std::optional<std::string> seenBefore = std::exchange(fileSeen_, fileValue);

        if (pending_ && fileValue != seenBefore) {
          // Another application has written the file since a copy to it failed: its value is
          // the newer one and is weighed as always.
          pending_.reset();
        } else if (pending_) {
          // A copy of the store's login to the file failed, and the file still holds what it
          // held then: it is older than the store. The copy is made first; while it still
          // fails, the stale value is not copied in, which would undo the login (or logout)
          // the user has just made.
          const std::optional<std::string> value = *pending_;
          copyOut(value);
          if (pending_) {
            done(false);
            return;
          }
          fileValue = value;
        }

        if (!fileValue || currentValue == fileValue) {
          known_ = currentValue;
          ready_ = true;
          done(false);
          return;
        }

        // Remember the value before the store is touched, so the store's own change notification
        // for this cookie finds nothing new to copy back into the file.
        const std::optional<std::string> previous = currentValue;
        known_ = fileValue;

        if (!isCookieValue(*fileValue) || host_.empty()) {
          // Go on with whatever the store holds; changes are exported from now on.
          ready_ = true;
          done(false);
          return;
        }

        platform::Cookie cookie;
        cookie.name = cookieName;
        cookie.value = *fileValue;
        // Replace the cookie that was found, even when its domain is spelt in another case;
        // otherwise the store would keep both and the older one would still be read first.
        cookie.domain = current ? current->domain : host_;
        cookie.path = "/";
        cookie.expires = environment_.now() + cookieLifetimeSeconds;
        cookie.httpOnly = true;
        cookie.secure = false;
        cookie.sameSite = platform::SameSite::Strict;

        store_.setCookie(cookie, lifetime_.guard([this, previous,
                                                  done = std::move(done)](bool stored) mutable {
          // A refused cookie is not in the store: `known` goes back to what the store still
          // holds, so its next change is compared with the truth.
          if (!stored) known_ = previous;
          ready_ = true;
          done(stored);
        }));
      }));
}

void SuiteSession::cookiesDidChange(platform::CookieStore& store) {
  // Until the file's value has been considered, a cookie left in the persistent store by an
  // earlier run must not overwrite the file.
  if (!ready_) return;
  store.getAllCookies(lifetime_.guard([this](std::optional<std::vector<platform::Cookie>> cookies) {
    // A failed listing is not a store without the login: the file is left alone.
    if (!cookies) return;
    const platform::Cookie* cookie = suiteCookie(*cookies, host_);
    std::optional<std::string> current =
        cookie ? std::optional<std::string>(cookie->value) : std::nullopt;
    if (current == known_) {
      // Back to the value the file was last given: nothing is left to copy.
      pending_.reset();
      return;
    }
    copyOut(current);
  }));
}

void SuiteSession::copyOut(const std::optional<std::string>& current) {
  if (share(current)) {
    known_ = current;
    fileSeen_ = current;
    pending_.reset();
  } else {
    // Not shared yet: `known` keeps the value the file still has, so the next change, adopt
    // or flush tries again.
    pending_ = current;
  }
}

bool SuiteSession::flush() {
  if (!pending_) return true;
  // Another application has written the file since the copy failed: its login is the newer
  // one, and the next adopt takes it in.
  if (shared() != fileSeen_) {
    pending_.reset();
    return true;
  }
  const std::optional<std::string> value = *pending_;
  copyOut(value);
  return !pending_.has_value();
}

std::optional<std::string> SuiteSession::shared() const {
  const std::filesystem::path path = file();
  // A login found in a folder another user can change may be theirs: it is not taken.
  if (!files::trustedFolder(path.parent_path(), environment_.homeDirectory())) return std::nullopt;
  std::optional<std::string> content = files::readSmall(path, maxFileBytes);
  // A file found readable by others, as another application may have left it, is narrowed at
  // once rather than at the next write.
  if (content) files::restrictMode(path, fileMode);
  if (!content || !text::isValidUtf8(*content)) return std::nullopt;
  std::string value = text::trimWhitespaceAndNewlines(*content);
  if (value.empty()) return std::nullopt;
  return value;
}

bool SuiteSession::share(const std::optional<std::string>& value) const {
  const std::filesystem::path path = file();
  // The file holds a login secret: its folder is private when we create it, and the file
  // never exists with wider permissions than 0600, not even while it is being written. Into
  // a folder another user can change, the login is not given at all (nor taken away): the
  // copy stays pending, as when the disk refuses it.
  if (value) files::createDirectories(path.parent_path(), 0700);
  if (!files::trustedFolder(path.parent_path(), environment_.homeDirectory())) return false;
  if (!value) return files::remove(path);
  // An older file, possibly written by another application, may have been wider; when the
  // write failed it is still there and is narrowed all the same, on the file itself and
  // never through a link put in its place.
  if (files::writeAtomically(path, *value, fileMode)) return true;
  files::restrictMode(path, fileMode);
  return false;
}

}  // namespace mw
