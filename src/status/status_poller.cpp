#include <limits>
#include <random>

#include "app/app_delegate.h"
#include "common/url.h"

namespace mw {

namespace {

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

// A cookie value goes into a request header verbatim, so one that could end the header or
// smuggle another cookie in is never sent.
bool safeForHeader(const std::string& value) {
  for (unsigned char c : value)
    if (c < 0x20 || c == 0x7f || c == ';' || c == ',') return false;
  return true;
}

// A whole number as a signed total contribution; fractions, strings and null count as 0.
// Unsigned values beyond the signed range are clamped, so the sum saturates instead of
// wrapping.
std::int64_t pendingOf(const nlohmann::json& item) {
  auto it = item.find("pending");
  if (it == item.end()) return 0;
  if (it->is_number_unsigned()) {
    const auto value = it->get<std::uint64_t>();
    return value > static_cast<std::uint64_t>(kMax) ? kMax : static_cast<std::int64_t>(value);
  }
  if (it->is_number_integer()) return it->get<std::int64_t>();
  return 0;
}

std::int64_t saturatingAdd(std::int64_t a, std::int64_t b) {
  if (b > 0 && a > kMax - b) return kMax;
  if (b < 0 && a < kMin - b) return kMin;
  return a + b;
}

std::string stringField(const nlohmann::json& item, const char* key, const char* fallback) {
  auto it = item.find(key);
  return it != item.end() && it->is_string() ? it->get<std::string>() : fallback;
}

std::string randomUuid() {
  static thread_local std::mt19937_64 generator{std::random_device{}()};
  std::uniform_int_distribution<std::uint64_t> bits;
  std::uint64_t high = bits(generator), low = bits(generator);
  high = (high & 0xffffffffffff0fffULL) | 0x0000000000004000ULL;  // version 4
  low = (low & 0x3fffffffffffffffULL) | 0x8000000000000000ULL;     // RFC 4122 variant
  // 8-4-4-4-12 upper-case hex digits. Written out by hand: a background poll can raise one
  // notification per project, and formatting through printf was a good part of that cost.
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string text;
  text.reserve(36);
  auto hex = [&text](std::uint64_t value, int digits) {
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) text += kHex[(value >> shift) & 0xf];
  };
  hex(high >> 32, 8);
  text += '-';
  hex(high >> 16, 4);
  text += '-';
  hex(high, 4);
  text += '-';
  hex(low >> 48, 4);
  text += '-';
  hex(low, 12);
  return text;
}

struct NotificationText {
  const char* status;
  const char* title;
  const char* suffix;
};

constexpr NotificationText kNotifications[] = {
    {"waiting", "The designer is waiting on you", ": a design call needs your verdict."},
    {"done", "Website ready for review", " is ready. Open the Studio to review it."},
    {"budget", "Project budget reached", " paused at its budget."},
};

}  // namespace

void AppDelegate::poll() {
  if (!web_) return;
  platform::HttpRequest request{.url = values_.BASE + "/api/projects", .handleCookies = false};
  std::weak_ptr<AppDelegate> weak = weak_from_this();
  web_->cookieStore().getAllCookies([weak, request = std::move(request)](
                                        std::optional<std::vector<platform::Cookie>> cookies) mutable {
    auto self = weak.lock();
    // A store that could not list its cookies changes nothing; the next poll asks again.
    if (!self || !cookies) return;
    const auto base = parseUrl(self->values_.BASE);
    const platform::Cookie* login =
        base && base->host ? SuiteSession::suiteCookie(*cookies, *base->host) : nullptr;
    if (!login || !safeForHeader(login->value)) {
      self->platform_.dockTile.setBadgeLabel(std::nullopt);
      return;
    }
    request.headers.emplace_back("Cookie", std::string(SuiteSession::cookieName) + "=" + login->value);
    platform::MainQueue& queue = self->platform_.mainQueue;
    self->platform_.http.send(std::move(request), [weak, &queue](
                                                      std::optional<platform::HttpResponse> reply) {
      // Examined here, on the loader's thread; only a usable list reaches the main queue.
      if (!reply || reply->status != 200 || reply->body.empty()) return;
      auto items = nlohmann::json::parse(reply->body, nullptr, /*allow_exceptions=*/false);
      if (!items.is_array()) return;
      for (const auto& item : items)
        if (!item.is_object()) return;
      queue.post([weak, items = std::move(items)] {
        if (auto self = weak.lock()) self->apply(items);
      });
    });
  });
}

void AppDelegate::apply(const nlohmann::json& items) {
  std::int64_t total = 0;
  for (const auto& item : items) total = saturatingAdd(total, pendingOf(item));
  if (total >= 1)
    platform_.dockTile.setBadgeLabel(std::to_string(total));
  else
    platform_.dockTile.setBadgeLabel(std::nullopt);
  if (items.empty()) return;

  for (const auto& item : items) {
    const std::string id = stringField(item, "id", "");
    const std::string status = stringField(item, "status", "");
    // One lookup both finds the status seen last and makes the place for the new one.
    auto [seen, firstSight] = lastStatus_.try_emplace(id);
    if (!firstSight && seen->second != status && !platform_.application.isActive()) {
      const std::string name = stringField(item, "name", "A project");
      for (const auto& text : kNotifications)
        if (status == text.status) notify(text.title, name + text.suffix);
    }
    seen->second = status;
  }
}

void AppDelegate::notify(const std::string& title, const std::string& body) {
  platform_.notifications.add({.identifier = randomUuid(), .title = title, .body = body});
}

}  // namespace mw
