#include <limits>
#include <random>

#include "status/status_poller.h"

#include "common/url.h"
#include "session/suite_session.h"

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

// At most this many notifications for single projects come from one poll.
constexpr int kNotificationsPerPoll = 5;
constexpr const char* kMoreTitle = "More projects need you";

}  // namespace

StatusPoller::~StatusPoller() {
  if (timer_) timer_->invalidate();
}

void StatusPoller::start() {
  // Ticks from launch to exit, whether or not a server has been found; each tick polls the
  // server in use then.
  timer_ = platform_.mainQueue.scheduleRepeating(15.0, lifetime_.guard([this] { poll(); }));
}

void StatusPoller::serverChosen(const ServerInUse& server) {
  server_ = server;
  poll();
}

void StatusPoller::poll() {
  if (!cookies_) return;
  // The request's address and its login belong to one server, taken as the poll starts: a
  // login is only ever sent to the host it belongs to.
  const ServerInUse server = server_;
  platform::HttpRequest request{.url = server.base + "/api/projects", .handleCookies = false};
  cookies_->getAllCookies(lifetime_.guard([this, server, request = std::move(request)](
                                              std::optional<std::vector<platform::Cookie>> cookies) mutable {
    // A store that could not list its cookies changes nothing; the next poll asks again.
    if (!cookies) return;
    const auto base = parseUrl(server.base);
    const platform::Cookie* login =
        base && base->host ? SuiteSession::suiteCookie(*cookies, *base->host) : nullptr;
    if (!login || !safeForHeader(login->value)) {
      platform_.dockTile.setBadgeLabel(std::nullopt);
      return;
    }
    request.headers.emplace_back("Cookie", std::string(SuiteSession::cookieName) + "=" + login->value);
    platform_.http.send(
        std::move(request), [toMain = platform_.mainQueue.poster(),
                             applyItems = lifetime_.guard([this](const nlohmann::json& items) {
                               apply(items);
                             }),
                             lost = lifetime_.guard([this, server] {
                               if (unreachable_) unreachable_(server);
                             })](platform::HttpResult reply) mutable {
          // Examined here, on the loader's thread; only a usable list reaches the main queue.
          // No answer at all, where one was sent for: the server may have gone.
          if (!reply && reply.failure != platform::HttpFailure::ForeignListener) {
            toMain([lost = std::move(lost)]() mutable { lost(); });
            return;
          }
          if (!reply || reply->status != 200 || reply->body.empty()) return;
          auto items = nlohmann::json::parse(reply->body, nullptr, /*allow_exceptions=*/false);
          if (!items.is_array()) return;
          for (const auto& item : items)
            if (!item.is_object()) return;
          toMain([applyItems = std::move(applyItems), items = std::move(items)]() mutable {
            applyItems(items);
          });
        });
  }));
}

void StatusPoller::apply(const nlohmann::json& items) {
  std::int64_t total = 0;
  for (const auto& item : items) total = saturatingAdd(total, pendingOf(item));
  if (total >= 1)
    platform_.dockTile.setBadgeLabel(std::to_string(total));
  else
    platform_.dockTile.setBadgeLabel(std::nullopt);
  if (items.empty()) return;

  // A flood of changes in one poll (a whole batch of projects turning "waiting" at once)
  // would bury the desktop in notifications and can stall the notification server: the first
  // few are shown as they are, the rest are summed up in one more.
  int shown = 0;
  std::int64_t others = 0;
  for (const auto& item : items) {
    const std::string id = stringField(item, "id", "");
    const std::string status = stringField(item, "status", "");
    // One lookup both finds the status seen last and makes the place for the new one.
    auto [seen, firstSight] = lastStatus_.try_emplace(id);
    if (!firstSight && seen->second != status && !platform_.application.isActive()) {
      for (const auto& text : kNotifications) {
        if (status != text.status) continue;
        if (shown < kNotificationsPerPoll) {
          notify(text.title, stringField(item, "name", "A project") + text.suffix);
          ++shown;
        } else {
          ++others;
        }
      }
    }
    seen->second = status;
  }
  if (others > 0)
    notify(kMoreTitle, std::to_string(others) +
                           (others == 1 ? " other project needs" : " other projects need") +
                           " you. Open the Studio to see them.");
}

void StatusPoller::notify(const std::string& title, const std::string& body) {
  platform_.notifications.add({.identifier = randomUuid(), .title = title, .body = body});
}

}  // namespace mw
