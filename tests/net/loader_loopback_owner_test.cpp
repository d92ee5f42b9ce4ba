// The URL loader and programs of other users on this computer's loopback: they are sent
// nothing, and the request fails in a way the caller can tell from "nothing answered".
//
// A listener of another user is made by a child process that becomes "nobody" before it
// makes its socket; that takes root, so these tests skip, saying why, where they cannot.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/curl/curl_http_loader.h"
#include "support/foreign_listener.h"
#include "support/loopback_server.h"

namespace mw {
namespace {

using namespace std::chrono_literals;
using platform::HttpFailure;
using platform::HttpResult;
using test::ForeignListener;

#define SKIP_WITHOUT(listener)                                              \
  if (!(listener).available()) {                                            \
    GTEST_SKIP() << "no listener of another user: " << (listener).whyNot(); \
  }

// Collects one completion.
class Outcome {
 public:
  platform::HttpLoader::Completion completion() {
    return [this](HttpResult result) {
      std::lock_guard lock(mutex_);
      result_ = std::move(result);
      ++calls_;
      changed_.notify_all();
    };
  }
  std::optional<HttpResult> wait() {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, 60s, [&] { return calls_ > 0; });
    return result_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<HttpResult> result_;
  int calls_ = 0;
};

platform::HttpRequest withLogin(std::string url) {
  return {.url = std::move(url),
          .headers = {{"Cookie", "dadezaz=secret-login"}},
          .timeoutSeconds = 20,
          .handleCookies = false};
}

TEST(LoaderOnLoopback, AnotherUsersProgramIsSentNothingAndTheRequestFailsAsSuch) {
  struct Case {
    const char* bound;
    std::string url;  // "{port}" stands for the listener's port
  };
  const std::vector<Case> cases = {
      {"127.0.0.1", "http://127.0.0.1:{port}/api/projects"},
      {"0.0.0.0", "http://127.0.0.1:{port}/api/projects"},
      {"::", "http://127.0.0.1:{port}/api/projects"},
      {"::1", "http://[::1]:{port}/api/projects"},
      {"127.0.0.1", "http://localhost:{port}/api/projects"},
      {"127.0.0.3", "http://127.0.0.3:{port}/static/icon.png"},
  };
  platform::CurlHttpLoader loader;
  test::LoopbackServer studio;
  studio.answer("/api/projects", 200, "[]");
  for (const Case& c : cases) {
    ForeignListener foreign(c.bound);
    SKIP_WITHOUT(foreign);
    std::string url = c.url;
    url.replace(url.find("{port}"), 6, std::to_string(foreign.port()));
    SCOPED_TRACE(std::string(c.bound) + " asked as " + url);

    Outcome outcome;
    loader.send(withLogin(url), outcome.completion());
    const auto result = outcome.wait();
    ASSERT_TRUE(result);
    EXPECT_FALSE(result->has_value());
    EXPECT_EQ(result->failure, HttpFailure::ForeignListener);
    // The connection was made, so the owner of its far end could be looked up, and closed
    // before a byte went over it.
    const auto connections = foreign.connections(1);
    EXPECT_FALSE(connections.empty());
    EXPECT_EQ(connections, std::vector<std::size_t>(connections.size(), 0));

    // This user's own Studio still gets the request, login and all, from the same loader.
    Outcome own;
    loader.send(withLogin(studio.url("/api/projects")), own.completion());
    const auto reply = own.wait();
    ASSERT_TRUE(reply && reply->has_value());
    EXPECT_EQ((*reply)->status, 200);
    EXPECT_EQ(studio.lastHeader("/api/projects", "Cookie"), "dadezaz=secret-login");
  }
  EXPECT_EQ(studio.hits("/api/projects"), static_cast<int>(cases.size()));
}

TEST(LoaderOnLoopback, ARedirectToAnotherUsersProgramIsNotFollowed) {
  ForeignListener foreign;
  SKIP_WITHOUT(foreign);
  test::LoopbackServer studio("127.0.0.2");
  studio.redirect("/static/icon.png",
                  "http://127.0.0.1:" + std::to_string(foreign.port()) + "/static/icon.png");
  platform::CurlHttpLoader loader;
  Outcome outcome;
  loader.send(withLogin(studio.url("/static/icon.png")), outcome.completion());
  const auto result = outcome.wait();
  ASSERT_TRUE(result);
  EXPECT_FALSE(result->has_value());
  EXPECT_EQ(result->failure, HttpFailure::ForeignListener);
  EXPECT_EQ(studio.hits("/static/icon.png"), 1);
  const auto connections = foreign.connections(1);
  EXPECT_EQ(connections, std::vector<std::size_t>(connections.size(), 0));
}

TEST(LoaderOnLoopback, NothingListeningIsStillJustNoAnswer) {
  platform::CurlHttpLoader loader;
  Outcome outcome;
  loader.send(withLogin("http://127.0.0.1:" + std::to_string(test::unusedPort()) + "/"),
              outcome.completion());
  const auto result = outcome.wait();
  ASSERT_TRUE(result);
  EXPECT_FALSE(result->has_value());
  EXPECT_EQ(result->failure, HttpFailure::Unspecified);
}

}  // namespace
}  // namespace mw
