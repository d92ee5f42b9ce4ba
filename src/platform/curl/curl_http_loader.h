#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <curl/curl.h>

#include "platform/http_loader.h"

namespace mw::platform {

// The URL loader on libcurl's multi interface: one thread owns one multi handle and runs
// every transfer, so any number of requests costs one thread and no thread per request.
//
// The thread sleeps in curl_multi_poll and is woken only by socket activity, a transfer's
// own timer or a new request (curl_multi_wakeup); an idle loader makes no wake-ups at all.
// Redirects are followed as a browser would (at most 20), only http and https are spoken,
// and a reply body larger than kMaxBodyBytes fails the request.
//
// Each request goes the way its proxy route says, asked on the loader thread when the request
// starts: by default the desktop's proxy resolver, which the web engine follows too (see
// gio::proxiesFor). Whatever the route says, loopback is always reached directly, and so is
// anything a redirect leads to there. A redirect to another host keeps the route of the
// request's own URL.
//
// Before anything is sent on a connection to this computer's loopback, the program at the other
// end must be this user's: on a computer several people use, a loopback port belongs to
// whoever took it first. The owner of the far end of the very connection made is looked up
// in the kernel's TCP table once the connection stands (and again for every redirect), so
// the answer cannot go stale between the check and the request. A connection to another
// user's program is closed with nothing sent and the request fails with
// HttpFailure::ForeignListener. Connections to other computers, and to a proxy the route
// names for them (even one on this computer), are not looked at.
//
// Requests with handleCookies share one in-memory cookie jar for the loader's lifetime, as
// the requests of one URL session share its cookie storage; the others have no cookie
// engine at all and only send the Cookie header they are given.
//
// Completions run on the loader thread. They must not throw, and must not destroy the
// loader (its destructor waits for that very thread).
class CurlHttpLoader final : public HttpLoader {
 public:
  // The largest reply body accepted; one byte more fails the request.
  static constexpr std::size_t kMaxBodyBytes = 8 * 1024 * 1024;

  // Which proxy a request for a URL goes through, in libcurl's terms: a proxy's URL, or ""
  // to connect directly. Nothing when that cannot be told: the request then fails, as a
  // connection the desktop's resolver cannot route does. Called on the loader thread, where
  // it may block.
  using ProxyRoute = std::function<std::optional<std::string>(const std::string& url)>;
  // The desktop's route: GIO's default proxy resolver, loopback always direct.
  static ProxyRoute desktopProxyRoute();

  // Starts the loader thread. libcurl refuses to make its handles only when memory is
  // exhausted, which is reported like any failed allocation (std::bad_alloc).
  explicit CurlHttpLoader(ProxyRoute route = desktopProxyRoute());

  // Stops the thread. Every request not yet completed is completed with nothing, on the
  // loader thread; no completion runs after the destructor has returned.
  ~CurlHttpLoader() override;

  CurlHttpLoader(const CurlHttpLoader&) = delete;
  CurlHttpLoader& operator=(const CurlHttpLoader&) = delete;

  void send(HttpRequest request, Completion completion) override;

  // Diagnostic: how many times the loader thread has gone round its loop, that is, woken
  // up. Benchmarks read it to show that an idle loader stays asleep.
  std::uint64_t wakeups() const { return wakeups_.load(std::memory_order_relaxed); }

 private:
  struct Transfer;
  struct MultiDeleter {
    void operator()(CURLM* multi) const;
  };
  struct ShareDeleter {
    void operator()(CURLSH* share) const;
  };

  void run();

  const ProxyRoute route_;  // used by the loader thread alone

  // Owned; declared before the multi handle so that it is destroyed after it, when no
  // transfer uses its cookies any more.
  std::unique_ptr<CURLSH, ShareDeleter> share_;
  // Owned. Only the loader thread drives it; other threads only call curl_multi_wakeup on
  // it, which libcurl allows from any thread.
  std::unique_ptr<CURLM, MultiDeleter> multi_;

  std::mutex mutex_;  // guards queued_ and stopping_
  std::vector<std::unique_ptr<Transfer>> queued_;
  bool stopping_ = false;

  std::atomic<std::uint64_t> wakeups_{0};
  std::thread thread_;  // last: started after, and joined before, everything above
};

}  // namespace mw::platform
