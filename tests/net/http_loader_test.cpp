#include "platform/curl/curl_http_loader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/loopback_server.h"

namespace mw::platform {
namespace {

using test::LoopbackServer;
using test::Reply;
using namespace std::chrono_literals;

// Collects the completions of many requests, and counts how often each is called.
class Completions {
 public:
  // A completion for one more request; its results are read back under the same index.
  HttpLoader::Completion add() {
    std::lock_guard lock(mutex_);
    const std::size_t index = calls_.size();
    calls_.push_back(0);
    responses_.emplace_back();
    return [this, index](std::optional<HttpResponse> response) {
      {
        std::lock_guard lock(mutex_);
        ++calls_[index];
        responses_[index] = std::move(response);
      }
      changed_.notify_all();
    };
  }

  // Waits until every completion handed out has been called. The wait is bounded only so
  // that a lost completion fails the test instead of hanging it.
  bool waitForAll() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 60s, [&] {
      return std::all_of(calls_.begin(), calls_.end(), [](int calls) { return calls > 0; });
    });
  }

  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return calls_.size();
  }
  int calls(std::size_t index) const {
    std::lock_guard lock(mutex_);
    return calls_.at(index);
  }
  std::optional<HttpResponse> response(std::size_t index) const {
    std::lock_guard lock(mutex_);
    return responses_.at(index);
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<int> calls_;
  std::vector<std::optional<HttpResponse>> responses_;
};

HttpRequest get(std::string url, double timeoutSeconds = 30.0) {
  HttpRequest request;
  request.url = std::move(url);
  request.timeoutSeconds = timeoutSeconds;
  return request;
}

class CurlHttpLoaderTest : public ::testing::Test {
 protected:
  // Sends one request and waits for its completion.
  std::optional<HttpResponse> fetch(HttpRequest request) {
    const std::size_t index = done_.size();
    loader_->send(std::move(request), done_.add());
    EXPECT_TRUE(done_.waitForAll());
    return done_.response(index);
  }

  // Every completion of the test must have been called exactly once, also counting any
  // stray call made while the loader shut down.
  void TearDown() override {
    loader_.reset();
    for (std::size_t i = 0; i < done_.size(); ++i) {
      EXPECT_EQ(done_.calls(i), 1) << "request " << i;
    }
  }

  // Declared in this order so that the loader goes first, then the completions' records,
  // then the server.
  LoopbackServer server_;
  Completions done_;
  std::optional<CurlHttpLoader> loader_{std::in_place};
};

TEST_F(CurlHttpLoaderTest, DeliversTheFinalStatusAndBody) {
  struct Case {
    const char* name;
    std::function<void(LoopbackServer&)> script;
    long status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"ok", [](auto& s) { s.answer("/p", 200, "hello"); }, 200, "hello"},
      {"not found", [](auto& s) { s.answer("/p", 404, "missing"); }, 404, "missing"},
      {"unavailable", [](auto& s) { s.answer("/p", 503); }, 503, ""},
      {"redirect",
       [](auto& s) {
         s.redirect("/p", "/moved");
         s.answer("/moved", 200, "here");
       },
       200, "here"},
      {"redirect to a failure",
       [](auto& s) {
         s.redirect("/p", "/gone", 301);
         s.answer("/gone", 404, "gone");
       },
       404, "gone"},
      {"slow but within the budget",
       [](auto& s) {
         s.answer("/p", Reply{200, "late", {}, 300ms});
       },
       200, "late"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.script(server_);
    const auto response = fetch(get(server_.url("/p")));
    ASSERT_TRUE(response.has_value());
    EXPECT_EQ(response->status, c.status);
    EXPECT_EQ(response->body, c.body);
  }
}

TEST_F(CurlHttpLoaderTest, FailsWithNothingOnEveryTransportProblem) {
  struct Case {
    const char* name;
    // Scripts the server and returns the request to send.
    std::function<HttpRequest(LoopbackServer&)> prepare;
  };
  const std::vector<Case> cases = {
      {"connection refused",
       [](auto&) { return get("http://127.0.0.1:" + std::to_string(test::unusedPort()) + "/"); }},
      {"connection closed without an answer",
       [](auto& s) {
         s.drop("/drop");
         return get(s.url("/drop"));
       }},
      {"no answer within the budget",
       [](auto& s) {
         s.hang("/hang");
         return get(s.url("/hang"), 0.3);
       }},
      {"answer slower than the budget",
       [](auto& s) {
         s.answer("/slow", Reply{200, "late", {}, 10s});
         return get(s.url("/slow"), 0.3);
       }},
      {"redirected to a file",
       [](auto& s) {
         s.redirect("/to-file", "file:///etc/hostname");
         return get(s.url("/to-file"));
       }},
      {"not a web address",
       [](auto& s) { return get("ftp://127.0.0.1:" + std::to_string(s.port()) + "/"); }},
      {"unparsable address", [](auto&) { return get("http://[::1"); }},
      {"no address at all", [](auto&) { return get(""); }},
      {"address with a NUL inside",
       [](auto& s) { return get(s.url("/p") + std::string("\0/other", 7)); }},
      {"header value that would add another header",
       [](auto& s) {
         HttpRequest request = get(s.url("/p"));
         request.headers = {{"X-Probe", "a\r\nX-Forged: yes"}};
         return request;
       }},
  };
  server_.answer("/p", 200, "unreachable");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(fetch(c.prepare(server_)), std::nullopt);
  }
  // The requests refused before they were made never reached the server.
  EXPECT_EQ(server_.hits("/p"), 0);
}

TEST_F(CurlHttpLoaderTest, FollowsAtMostTwentyRedirects) {
  server_.redirect("/loop", "/loop");
  EXPECT_EQ(fetch(get(server_.url("/loop"))), std::nullopt);
  EXPECT_EQ(server_.hits("/loop"), 21);  // the request itself and twenty redirects
}

TEST_F(CurlHttpLoaderTest, AcceptsBodiesUpToEightMebibytes) {
  constexpr std::size_t kCap = CurlHttpLoader::kMaxBodyBytes;
  static_assert(kCap == 8 * 1024 * 1024);
  server_.answer("/at-cap", 200, std::string(kCap, 'x'));
  server_.answer("/over-cap", 200, std::string(kCap + 1, 'x'));

  const auto atCap = fetch(get(server_.url("/at-cap")));
  ASSERT_TRUE(atCap.has_value());
  EXPECT_EQ(atCap->body.size(), kCap);
  EXPECT_EQ(fetch(get(server_.url("/over-cap"))), std::nullopt);
}

TEST_F(CurlHttpLoaderTest, KeepsAndSendsCookiesOnlyWhenAskedTo) {
  struct Case {
    const char* name;
    bool setterHandles;
    bool readerHandles;
    std::optional<std::string> cookieSent;
  };
  const std::vector<Case> cases = {
      {"both handle cookies", true, true, "session=abc"},
      {"the reply's cookie was not kept", false, true, std::nullopt},
      {"the kept cookie is not sent", true, false, std::nullopt},
  };
  server_.answer("/set", Reply{200, "", {{"Set-Cookie", "session=abc; Path=/"}}, {}});
  server_.answer("/read", 200);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    loader_.emplace();  // a fresh, empty cookie jar
    HttpRequest set = get(server_.url("/set"));
    set.handleCookies = c.setterHandles;
    ASSERT_TRUE(fetch(set).has_value());
    HttpRequest read = get(server_.url("/read"));
    read.handleCookies = c.readerHandles;
    ASSERT_TRUE(fetch(read).has_value());
    EXPECT_EQ(server_.lastHeader("/read", "Cookie"), c.cookieSent);
  }
}

TEST_F(CurlHttpLoaderTest, SendsTheCallersHeadersAsGiven) {
  server_.answer("/p", 200);
  HttpRequest request = get(server_.url("/p"));
  request.handleCookies = false;
  request.headers = {{"Cookie", "dadezaz=t0k3n"}, {"X-Studio", "a b;c"}};
  ASSERT_TRUE(fetch(request).has_value());
  EXPECT_EQ(server_.lastHeader("/p", "Cookie"), "dadezaz=t0k3n");
  EXPECT_EQ(server_.lastHeader("/p", "X-Studio"), "a b;c");
}

TEST_F(CurlHttpLoaderTest, CompletesEachOfManyConcurrentRequestsWithItsOwnAnswer) {
  constexpr int kSenders = 4;
  constexpr int kPerSender = 16;
  constexpr int kRequests = kSenders * kPerSender;
  for (int i = 0; i < kRequests; ++i) {
    server_.answer("/item/" + std::to_string(i), 200 + i % 3, std::to_string(i));
  }
  // Each sender reserves its completions first, so index i is request i.
  std::vector<HttpLoader::Completion> completions;
  for (int i = 0; i < kRequests; ++i) {
    completions.push_back(done_.add());
  }
  std::vector<std::thread> senders;
  for (int s = 0; s < kSenders; ++s) {
    senders.emplace_back([&, s] {
      for (int i = s * kPerSender; i < (s + 1) * kPerSender; ++i) {
        loader_->send(get(server_.url("/item/" + std::to_string(i))), std::move(completions[i]));
      }
    });
  }
  for (auto& sender : senders) {
    sender.join();
  }
  ASSERT_TRUE(done_.waitForAll());
  for (int i = 0; i < kRequests; ++i) {
    const auto response = done_.response(i);
    ASSERT_TRUE(response.has_value()) << "request " << i;
    EXPECT_EQ(response->status, 200 + i % 3);
    EXPECT_EQ(response->body, std::to_string(i));
  }
}

TEST_F(CurlHttpLoaderTest, DestructionCancelsEveryUnfinishedRequestOnce) {
  constexpr int kInFlight = 6;
  server_.hang("/hang");
  for (int i = 0; i < kInFlight; ++i) {
    loader_->send(get(server_.url("/hang")), done_.add());
  }
  ASSERT_TRUE(server_.waitForHits("/hang", kInFlight));
  // These may not have started yet when the loader goes.
  loader_->send(get(server_.url("/hang")), done_.add());
  loader_->send(get("http://127.0.0.1:" + std::to_string(test::unusedPort()) + "/"), done_.add());
  // A completion that sends again while the loader shuts down is answered too.
  CurlHttpLoader* const loader = &*loader_;
  HttpLoader::Completion followUp = done_.add();
  loader->send(get(server_.url("/hang")), [&, next = done_.add()](auto response) mutable {
    loader->send(get(server_.url("/hang")), std::move(followUp));
    next(std::move(response));
  });

  // The requests would wait out their 30-second budget; destruction must not.
  loader_.reset();
  for (std::size_t i = 0; i < done_.size(); ++i) {
    EXPECT_EQ(done_.calls(i), 1) << "request " << i;
    EXPECT_EQ(done_.response(i), std::nullopt) << "request " << i;
  }
}

}  // namespace
}  // namespace mw::platform
