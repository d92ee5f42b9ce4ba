#include "platform/curl/curl_http_loader.h"

#include <unistd.h>

#include <climits>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "platform/curl/curl_proxy.h"
#include "platform/gio/proxy_route.h"
#include "platform/posix/socket_owner.h"

namespace mw::platform {
namespace {

constexpr long kMaxRedirects = 20;  // what browsers allow before calling it a loop
constexpr char kWebProtocols[] = "http,https";
// How long the thread sleeps when no transfer runs. Nothing relies on it ending: new work
// wakes the thread at once, so the wait is long to keep an idle loader fully asleep.
constexpr long kIdleWaitMs = 60L * 60 * 1000;
// Hosts libcurl always reaches without a proxy, whatever proxy a request is given: loopback
// ("localhost" covers the names below it too). A redirect from another host to loopback
// therefore never goes through a proxy either.
constexpr char kLoopback[] = "localhost,127.0.0.0/8,::1";

// libcurl must be initialised once per process before any handle is made. It is never
// cleaned up again: other code in the process may still use libcurl until exit, and
// curl_global_cleanup is not safe while it does.
void initialiseCurl() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// The whole-request budget in libcurl's terms. A budget of nothing (or NaN) fails at once
// instead of meaning "no limit", which is what a 0 would tell libcurl; a budget too long
// to count in milliseconds is no limit.
long timeoutMilliseconds(double seconds) {
  if (!(seconds > 0)) {
    return 1;
  }
  const double ms = std::ceil(seconds * 1000.0);
  if (ms >= static_cast<double>(LONG_MAX)) {
    return 0;
  }
  return static_cast<long>(ms);
}

// Header names are HTTP tokens; values may not break the line. A header that is neither
// would let a caller's text forge further headers, so such a request is not sent at all.
bool isToken(std::string_view name) {
  static constexpr std::string_view kSymbols = "!#$%&'*+-.^_`|~";
  if (name.empty()) {
    return false;
  }
  for (const unsigned char c : name) {
    const bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!alnum && kSymbols.find(static_cast<char>(c)) == std::string_view::npos) {
      return false;
    }
  }
  return true;
}

bool isFieldValue(std::string_view value) {
  return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

struct UrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

// The scheme and host of a URL, as libcurl reads it; nothing when it does not read.
std::optional<std::pair<std::string, std::string>> schemeAndHost(const char* url) {
  std::unique_ptr<CURLU, UrlDeleter> parsed(curl_url());
  if (!parsed || !url || curl_url_set(parsed.get(), CURLUPART_URL, url, 0) != CURLUE_OK)
    return std::nullopt;
  char* scheme = nullptr;
  char* host = nullptr;
  std::optional<std::pair<std::string, std::string>> result;
  if (curl_url_get(parsed.get(), CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
      curl_url_get(parsed.get(), CURLUPART_HOST, &host, 0) == CURLUE_OK)
    result.emplace(scheme, host);
  curl_free(scheme);
  curl_free(host);
  return result;
}

// Said once per process: without the kernel's TCP table no loopback request can be checked,
// so none is sent, and a user would otherwise see only a Studio that never answers.
void warnTableUnreadable() {
  static std::once_flag once;
  std::call_once(once, [] {
    std::fprintf(stderr,
                 "marlwick-studio: /proc/net/tcp cannot be read, so nothing is sent to programs "
                 "on this computer's loopback: their owner cannot be checked\n");
  });
}

}  // namespace

// One request from send() to its completion. Owned by the queue, then by the loader
// thread's table of running transfers.
struct CurlHttpLoader::Transfer {
  HttpRequest request;
  Completion completion;
  // Read by libcurl for as long as the transfer runs, so declared before (and destroyed
  // after) the easy handle that points at it.
  std::unique_ptr<curl_slist, SlistDeleter> headers;
  std::unique_ptr<CURL, EasyDeleter> easy;  // owned; removed from the multi handle first
  std::string body;
  bool tooLarge = false;
  // The proxy the request goes through, in libcurl's terms; "" for none. See checkPeer().
  std::string proxy;
  // Set when a connection was closed unused because of the program at its far end.
  std::optional<HttpFailure> refused;

  // Prepares the easy handle; false when the request cannot be made at all.
  bool configure(CURLSH* cookieShare, const ProxyRoute& route);
  static std::size_t receive(char* data, std::size_t size, std::size_t count, void* self);
  static int checkPeer(void* self, char* peerAddress, char* localAddress, int peerPort,
                       int localPort);
  bool mayGoThroughProxy() const;
};

bool CurlHttpLoader::Transfer::mayGoThroughProxy() const {
  if (proxy.empty()) return false;
  // The URL of the request being made now: after a redirect, the redirect's target.
  char* current = nullptr;
  if (curl_easy_getinfo(easy.get(), CURLINFO_EFFECTIVE_URL, &current) != CURLE_OK) return true;
  const auto url = schemeAndHost(current);
  if (!url) return true;
  // Loopback is in libcurl's no-proxy list: such a host is always reached directly.
  return !posix::isLoopbackHost(url->second);
}

// libcurl calls this once a connection stands (new or reused), before the request is sent
// on it: for the first request and for every redirect. Returning "abort" closes the transfer
// with nothing sent.
int CurlHttpLoader::Transfer::checkPeer(void* self, char* peerAddress, char* localAddress,
                                        int peerPort, int localPort) {
  auto& transfer = *static_cast<Transfer*>(self);
  const auto peer = posix::Endpoint::parse(peerAddress ? peerAddress : "", peerPort);
  if (!peer || !peer->isLoopback()) return CURL_PREREQFUNC_OK;
  // A connection to loopback for a host that is not loopback's, made while the request has a
  // proxy, is one to that proxy: the user chose it, and another computer stands behind it.
  if (transfer.mayGoThroughProxy()) return CURL_PREREQFUNC_OK;
  const auto ours = posix::Endpoint::parse(localAddress ? localAddress : "", localPort);
  const auto table = posix::TcpTable::read();
  if (!table) warnTableUnreadable();
  const auto owner = ours && table ? table->peerOwner(*ours, *peer) : std::nullopt;
  if (owner && *owner == static_cast<std::uint32_t>(::geteuid())) return CURL_PREREQFUNC_OK;
  // Not found: the far end is gone already (or the table is unreadable). Nothing is sent to
  // an end whose owner is not known.
  transfer.refused = owner ? HttpFailure::ForeignListener : HttpFailure::Unspecified;
  return CURL_PREREQFUNC_ABORT;
}

std::size_t CurlHttpLoader::Transfer::receive(char* data, std::size_t size, std::size_t count,
                                              void* self) {
  auto& transfer = *static_cast<Transfer*>(self);
  const std::size_t length = size * count;
  // Returning less than was offered makes libcurl abort the transfer with a write error.
  if (length > kMaxBodyBytes - transfer.body.size()) {
    transfer.tooLarge = true;
    return 0;
  }
  try {
    transfer.body.append(data, length);
  } catch (...) {  // nothing may be thrown through libcurl's C frames
    return 0;
  }
  return length;
}

bool CurlHttpLoader::Transfer::configure(CURLSH* cookieShare, const ProxyRoute& route) {
  // libcurl reads the URL as a C string: an embedded NUL would silently shorten it into
  // another address.
  if (request.url.find('\0') != std::string::npos) {
    return false;
  }
  for (const auto& [name, value] : request.headers) {
    if (!isToken(name) || !isFieldValue(value)) {
      return false;
    }
    // "Name;" is libcurl's spelling of a header with an empty value; "Name:" would remove it.
    const std::string line = value.empty() ? name + ";" : name + ": " + value;
    // On success the returned pointer heads the whole list (the one given, grown, or a new
    // one for the first line); on failure the given list is left as it was.
    curl_slist* const list = curl_slist_append(headers.get(), line.c_str());
    if (list == nullptr) {
      return false;
    }
    (void)headers.release();
    headers.reset(list);
  }

  auto routed = route(request.url);
  if (!routed) return false;
  proxy = std::move(*routed);

  easy.reset(curl_easy_init());
  if (!easy) {
    return false;
  }
  CURL* handle = easy.get();
  bool ok = true;
  const auto set = [&](CURLoption option, auto value) {
    ok = ok && curl_easy_setopt(handle, option, value) == CURLE_OK;
  };
  set(CURLOPT_URL, request.url.c_str());
  set(CURLOPT_PROTOCOLS_STR, kWebProtocols);
  set(CURLOPT_REDIR_PROTOCOLS_STR, kWebProtocols);
  // The route replaces the proxy variables libcurl would read from the environment ("" turns
  // them off); the resolver has read them already, with the desktop's settings.
  set(CURLOPT_PROXY, proxy.c_str());
  set(CURLOPT_NOPROXY, kLoopback);
  set(CURLOPT_FOLLOWLOCATION, 1L);
  set(CURLOPT_MAXREDIRS, kMaxRedirects);
  set(CURLOPT_TIMEOUT_MS, timeoutMilliseconds(request.timeoutSeconds));
  set(CURLOPT_NOSIGNAL, 1L);         // the loader thread must never be interrupted by a signal
  set(CURLOPT_ACCEPT_ENCODING, "");  // offer, and undo, every encoding libcurl can decode
  set(CURLOPT_HTTPHEADER, headers.get());
  set(CURLOPT_WRITEFUNCTION, &Transfer::receive);
  set(CURLOPT_WRITEDATA, static_cast<void*>(this));
  set(CURLOPT_PREREQFUNCTION, &Transfer::checkPeer);
  set(CURLOPT_PREREQDATA, static_cast<void*>(this));
  if (request.handleCookies) {
    // The loader's shared jar, and an empty file name to switch the engine on without
    // reading any file.
    set(CURLOPT_SHARE, cookieShare);
    set(CURLOPT_COOKIEFILE, "");
  }
  return ok;
}

void CurlHttpLoader::MultiDeleter::operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
void CurlHttpLoader::ShareDeleter::operator()(CURLSH* share) const { curl_share_cleanup(share); }

CurlHttpLoader::ProxyRoute CurlHttpLoader::desktopProxyRoute() {
  return [](const std::string& url) -> std::optional<std::string> {
    // GIO's default resolver is made once per process and may be used from any thread.
    const auto proxies = gio::proxiesFor(g_proxy_resolver_get_default(), url.c_str());
    if (!proxies) return std::nullopt;
    return curlProxy(*proxies);
  };
}

CurlHttpLoader::CurlHttpLoader(ProxyRoute route) : route_(std::move(route)) {
  initialiseCurl();
  share_.reset(curl_share_init());
  multi_.reset(curl_multi_init());
  // The share holds only cookies and is used by the loader thread alone, so it needs no
  // lock callbacks.
  if (!share_ || !multi_ ||
      curl_share_setopt(share_.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE) != CURLSHE_OK) {
    throw std::bad_alloc();
  }
  thread_ = std::thread([this] { run(); });
}

CurlHttpLoader::~CurlHttpLoader() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  curl_multi_wakeup(multi_.get());
  thread_.join();
}

void CurlHttpLoader::send(HttpRequest request, Completion completion) {
  auto transfer = std::make_unique<Transfer>();
  transfer->request = std::move(request);
  transfer->completion = completion ? std::move(completion) : [](HttpResult) {};
  {
    std::lock_guard lock(mutex_);
    queued_.push_back(std::move(transfer));
  }
  curl_multi_wakeup(multi_.get());
}

void CurlHttpLoader::run() {
  CURLM* const multi = multi_.get();
  // The transfers attached to the multi handle. Only this thread touches the table, and it
  // is emptied before the thread ends, so no easy handle outlives the multi handle.
  std::unordered_map<CURL*, std::unique_ptr<Transfer>> running;

  // Every completion is called here, after its transfer has let go of libcurl, so that a
  // completion may send the next request straight away.
  const auto complete = [](std::unique_ptr<Transfer> transfer, HttpResult response) {
    Completion completion = std::move(transfer->completion);
    transfer.reset();
    completion(std::move(response));
  };

  for (;;) {
    wakeups_.fetch_add(1, std::memory_order_relaxed);

    std::vector<std::unique_ptr<Transfer>> arrived;
    bool stopping = false;
    {
      std::lock_guard lock(mutex_);
      arrived.swap(queued_);
      stopping = stopping_;
    }
    if (stopping) {
      for (auto& transfer : arrived) {
        complete(std::move(transfer), std::nullopt);
      }
      break;
    }

    for (auto& transfer : arrived) {
      if (!transfer->configure(share_.get(), route_) ||
          curl_multi_add_handle(multi, transfer->easy.get()) != CURLM_OK) {
        complete(std::move(transfer), std::nullopt);
        continue;
      }
      CURL* const easy = transfer->easy.get();
      running.emplace(easy, std::move(transfer));
    }

    int active = 0;
    curl_multi_perform(multi, &active);

    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
      if (message->msg != CURLMSG_DONE) {
        continue;
      }
      // The message is gone once its handle leaves the multi handle: read it first.
      CURL* const easy = message->easy_handle;
      const CURLcode result = message->data.result;
      auto node = running.extract(easy);
      curl_multi_remove_handle(multi, easy);
      if (node.empty()) {
        continue;
      }
      std::unique_ptr<Transfer> transfer = std::move(node.mapped());
      long status = 0;
      HttpResult response;
      if (result == CURLE_OK && !transfer->tooLarge &&
          curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status) == CURLE_OK && status > 0) {
        response = HttpResponse{status, std::move(transfer->body)};
      } else if (transfer->refused) {
        response = HttpResult::failed(*transfer->refused);
      }
      complete(std::move(transfer), std::move(response));
    }

    // Sleep until a socket is ready, the earliest transfer timer is due, or send() or the
    // destructor calls curl_multi_wakeup.
    long waitMs = kIdleWaitMs;
    if (!running.empty()) {
      long due = -1;
      if (curl_multi_timeout(multi, &due) == CURLM_OK && due >= 0 && due < waitMs) {
        waitMs = due;
      }
    }
    curl_multi_poll(multi, nullptr, 0, static_cast<int>(waitMs), nullptr);
  }

  // Shutting down: whatever still runs is cancelled.
  for (auto& [easy, transfer] : running) {
    curl_multi_remove_handle(multi, easy);
  }
  for (auto& [easy, transfer] : running) {
    complete(std::move(transfer), std::nullopt);
  }
  running.clear();
  // A cancelled request's completion may have sent another; it is cancelled too, until
  // none are left.
  for (;;) {
    std::vector<std::unique_ptr<Transfer>> late;
    {
      std::lock_guard lock(mutex_);
      late.swap(queued_);
    }
    if (late.empty()) {
      break;
    }
    for (auto& transfer : late) {
      complete(std::move(transfer), std::nullopt);
    }
  }
}

}  // namespace mw::platform
