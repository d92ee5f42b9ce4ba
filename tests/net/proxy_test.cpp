// The proxies of the environment, and loopback never going through one.

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/curl/curl_http_loader.h"
#include "platform/posix/proxy_settings.h"
#include "support/foreign_listener.h"
#include "support/loopback_server.h"
#include "support/recording_proxy.h"

namespace mw {
namespace {

using posix::ProxySettings;
using namespace std::chrono_literals;

ProxySettings settingsFrom(const std::map<std::string, std::string>& variables) {
  return ProxySettings::from([&](const char* name) -> std::optional<std::string> {
    auto it = variables.find(name);
    if (it == variables.end()) return std::nullopt;
    return it->second;
  });
}

TEST(ProxySettings, ReadsTheVariablesLibcurlReadsAndAlwaysKeepsLoopbackDirect) {
  const std::string loopback = "localhost,127.0.0.0/8,::1";
  struct Case {
    std::map<std::string, std::string> variables;
    std::optional<std::string> http, https;
    std::string noProxy;
    bool allDirect;
  };
  const Case cases[] = {
      {{}, std::nullopt, std::nullopt, loopback, true},
      {{{"http_proxy", "http://proxy:3128"}}, "http://proxy:3128", std::nullopt, loopback, false},
      // A bare host and port is an HTTP proxy, as libcurl reads it.
      {{{"https_proxy", " proxy:3128 "}}, std::nullopt, "http://proxy:3128", loopback, false},
      {{{"HTTPS_PROXY", "http://upper:1"}}, std::nullopt, "http://upper:1", loopback, false},
      {{{"https_proxy", "http://lower:1"}, {"HTTPS_PROXY", "http://upper:1"}},
       std::nullopt,
       "http://lower:1",
       loopback,
       false},
      // The upper-case HTTP_PROXY is ignored, as libcurl ignores it.
      {{{"HTTP_PROXY", "http://proxy:3128"}}, std::nullopt, std::nullopt, loopback, true},
      {{{"all_proxy", "socks5://proxy:1080"}},
       "socks5://proxy:1080",
       "socks5://proxy:1080",
       loopback,
       false},
      {{{"ALL_PROXY", "http://all:1"}, {"http_proxy", "http://web:1"}},
       "http://web:1",
       "http://all:1",
       loopback,
       false},
      {{{"http_proxy", "http://proxy:1"}, {"no_proxy", " .corp.example, ,10.0.0.0/8 "}},
       "http://proxy:1",
       std::nullopt,
       loopback + ",.corp.example,10.0.0.0/8",
       false},
      {{{"http_proxy", "http://proxy:1"}, {"NO_PROXY", "intranet"}},
       "http://proxy:1",
       std::nullopt,
       loopback + ",intranet",
       false},
      {{{"http_proxy", "http://proxy:1"}, {"no_proxy", "*"}},
       "http://proxy:1",
       std::nullopt,
       "*",
       true},
      // "*" among other names is not "everything"; loopback is still kept.
      {{{"http_proxy", "http://proxy:1"}, {"no_proxy", "a.example,*"}},
       "http://proxy:1",
       std::nullopt,
       loopback + ",a.example",
       false},
      {{{"http_proxy", "  "}}, std::nullopt, std::nullopt, loopback, true},
  };
  for (const auto& c : cases) {
    const ProxySettings settings = settingsFrom(c.variables);
    const std::string label = testing::PrintToString(c.variables);
    EXPECT_EQ(settings.http, c.http) << label;
    EXPECT_EQ(settings.https, c.https) << label;
    EXPECT_EQ(settings.noProxyList(), c.noProxy) << label;
    EXPECT_EQ(settings.allDirect(), c.allDirect) << label;
  }
}

// Sets environment variables for the life of the object, and puts back what was there.
class ScopedEnvironment {
 public:
  ScopedEnvironment(const std::map<std::string, std::optional<std::string>>& values) {
    for (const auto& [name, value] : values) {
      const char* old = std::getenv(name.c_str());
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
      set(name, value);
    }
  }
  ~ScopedEnvironment() {
    for (const auto& [name, value] : saved_) set(name, value);
  }

 private:
  static void set(const std::string& name, const std::optional<std::string>& value) {
    if (value)
      ::setenv(name.c_str(), value->c_str(), 1);
    else
      ::unsetenv(name.c_str());
  }
  std::map<std::string, std::optional<std::string>> saved_;
};

std::optional<platform::HttpResponse> fetch(platform::HttpLoader& loader, const std::string& url) {
  std::mutex mutex;
  std::condition_variable done;
  bool called = false;
  std::optional<platform::HttpResponse> result;
  loader.send({.url = url,
               .headers = {{"Cookie", "dadezaz=secret-login"}},
               .timeoutSeconds = 20,
               .handleCookies = false},
              [&](std::optional<platform::HttpResponse> response) {
                std::lock_guard lock(mutex);
                result = std::move(response);
                called = true;
                done.notify_all();
              });
  std::unique_lock lock(mutex);
  EXPECT_TRUE(done.wait_for(lock, 60s, [&] { return called; }));
  return result;
}

// The loader with every proxy variable of the environment pointing at a recording proxy, and
// no exceptions: the local service is still reached directly, with its login, and only
// other hosts go through the proxy.
TEST(LoaderProxy, LoopbackIsReachedDirectlyAndOtherHostsThroughTheEnvironmentsProxy) {
  test::RecordingProxy proxy(200, "from the proxy");
  test::LoopbackServer studio;
  studio.answer("/static/icon.png", 200, "icon");
  ScopedEnvironment environment({{"http_proxy", proxy.url()},
                                 {"HTTP_PROXY", proxy.url()},
                                 {"https_proxy", proxy.url()},
                                 {"all_proxy", proxy.url()},
                                 {"no_proxy", std::nullopt},
                                 {"NO_PROXY", std::nullopt}});
  platform::CurlHttpLoader loader;

  const std::string port = std::to_string(studio.port());
  for (const std::string& url :
       {studio.url("/static/icon.png"), "http://localhost:" + port + "/static/icon.png"}) {
    const auto reply = fetch(loader, url);
    ASSERT_TRUE(reply) << url;
    EXPECT_EQ(reply->status, 200) << url;
    EXPECT_EQ(reply->body, "icon") << url;
  }
  EXPECT_EQ(studio.hits("/static/icon.png"), 2);
  EXPECT_EQ(studio.lastHeader("/static/icon.png", "Cookie"), "dadezaz=secret-login");
  EXPECT_TRUE(proxy.requests().empty()) << testing::PrintToString(proxy.requests());

  // Another host goes through the proxy.
  const auto remote = fetch(loader, "http://studio-mac.example.test:8790/api/projects");
  ASSERT_TRUE(remote);
  EXPECT_EQ(remote->body, "from the proxy");
  const auto heads = proxy.requests();
  ASSERT_EQ(heads.size(), 1u);
  EXPECT_EQ(heads[0].substr(0, heads[0].find("\r\n")),
            "GET http://studio-mac.example.test:8790/api/projects HTTP/1.1");
}

// A proxy on this computer run by another user (a system-wide one, say) is the user's own
// choice of route to other computers: requests for them still go through it. Loopback hosts
// never do, so the check of who listens there is not in the way.
TEST(LoaderProxy, AProxyOfAnotherUserOnThisComputerStillCarriesRequestsForOtherHosts) {
  test::ForeignListener proxy;
  if (!proxy.available()) GTEST_SKIP() << "no listener of another user: " << proxy.whyNot();
  const std::string url = "http://127.0.0.1:" + std::to_string(proxy.port());
  ScopedEnvironment environment({{"http_proxy", url},
                                 {"https_proxy", std::nullopt},
                                 {"HTTPS_PROXY", std::nullopt},
                                 {"all_proxy", std::nullopt},
                                 {"ALL_PROXY", std::nullopt},
                                 {"no_proxy", std::nullopt},
                                 {"NO_PROXY", std::nullopt}});
  platform::CurlHttpLoader loader;

  const auto remote = fetch(loader, "http://studio-mac.example.test:8790/api/projects");
  ASSERT_TRUE(remote);
  EXPECT_EQ(remote->status, 200);
  const auto connections = proxy.connections(1);
  ASSERT_EQ(connections.size(), 1u);
  EXPECT_GT(connections[0], 0u);
}

}  // namespace
}  // namespace mw
