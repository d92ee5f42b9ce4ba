// The desktop's proxies (its settings and the environment), and loopback never going through
// one, for the URL loader and for the resolver the web engine asks.

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/curl/curl_http_loader.h"
#include "platform/curl/curl_proxy.h"
#include "platform/gio/loopback_direct_resolver.h"
#include "platform/gio/proxy_route.h"
#include "support/desktop_proxies.h"
#include "support/foreign_listener.h"
#include "support/loopback_server.h"
#include "support/recording_proxy.h"

extern char** environ;

namespace mw {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

TEST(CurlProxy, TakesTheFirstProxyLibcurlCanSpeakInItsOwnTerms) {
  struct Case {
    std::vector<std::string> fromGio;
    std::optional<std::string> forCurl;
  };
  const Case cases[] = {
      {{"direct://"}, ""},
      {{"http://proxy:3128"}, "http://proxy:3128"},
      {{"HTTP://user:secret@proxy:3128"}, "http://user:secret@proxy:3128"},
      {{"https://proxy:443"}, "https://proxy:443"},
      // GIO's SOCKS proxies look host names up themselves, as libcurl's "h" and "a" ones do.
      {{"socks://proxy:1080"}, "socks5h://proxy:1080"},
      {{"socks5://proxy:1080"}, "socks5h://proxy:1080"},
      {{"socks4a://proxy:1080"}, "socks4a://proxy:1080"},
      {{"socks4://proxy:1080"}, "socks4://proxy:1080"},
      // A PAC script's list, in its order: the first usable entry wins.
      {{"http://first:1", "http://second:2", "direct://"}, "http://first:1"},
      {{"ftp://proxy:21", "direct://"}, ""},
      {{"unknown://proxy:1", "http://", "socks5://proxy:1080"}, "socks5h://proxy:1080"},
      // Nothing usable: no other way than the desktop's is taken.
      {{"ftp://proxy:21"}, std::nullopt},
      {{"proxy:3128"}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(platform::curlProxy(c.fromGio), c.forCurl) << testing::PrintToString(c.fromGio);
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

// The studio's icon (served at "/static/icon.png") is fetched by its address and as
// localhost: both reach the studio directly, with the login, and the proxy sees neither; a
// request for another host goes through the proxy.
void expectLoopbackDirectAndOtherHostsProxied(platform::HttpLoader& loader,
                                              test::LoopbackServer& studio,
                                              test::RecordingProxy& proxy) {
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

  const auto remote = fetch(loader, "http://studio-mac.example.test:8790/api/projects");
  ASSERT_TRUE(remote);
  EXPECT_EQ(remote->body, "from the proxy");
  const auto heads = proxy.requests();
  ASSERT_EQ(heads.size(), 1u);
  EXPECT_EQ(heads[0].substr(0, heads[0].find("\r\n")),
            "GET http://studio-mac.example.test:8790/api/projects HTTP/1.1");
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
  expectLoopbackDirectAndOtherHostsProxied(loader, studio, proxy);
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

// GIO chooses its default proxy resolver, its settings store and the user's folders once per
// process, from the environment it finds then. A test that sets those up runs its body in a
// fresh copy of this test program: called first thing, this starts the copy on the running
// test alone, waits for its verdict and answers false; in the copy it answers true.
bool inFreshCopy() {
  if (std::getenv("MW_FRESH_COPY")) return true;
  const auto* test = testing::UnitTest::GetInstance()->current_test_info();
  std::string program = "/proc/self/exe";
  std::string filter =
      std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name();
  std::vector<std::string> variables = {"MW_FRESH_COPY=1"};
  for (char** variable = environ; *variable; ++variable) variables.emplace_back(*variable);
  std::vector<char*> envp;
  for (auto& variable : variables) envp.push_back(variable.data());
  envp.push_back(nullptr);
  char* argv[] = {program.data(), filter.data(), nullptr};
  pid_t pid = -1;
  EXPECT_EQ(::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, envp.data()), 0);
  int status = 0;
  while (pid > 0 && ::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  EXPECT_TRUE(pid > 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << "the test failed in its own process (its output is above)";
  return false;
}

// A temporary folder for a fresh copy's settings, removed with the object.
struct TemporaryFolder {
  TemporaryFolder() {
    std::string pattern = (fs::temp_directory_path() / "mw-proxy-XXXXXX").string();
    if (::mkdtemp(pattern.data())) path = pattern;
  }
  ~TemporaryFolder() {
    std::error_code ignored;
    if (!path.empty()) fs::remove_all(path, ignored);
  }
  fs::path path;
};

// The first answer of a resolver for a URL, or the error's text.
std::string firstAnswer(GProxyResolver* resolver, const std::string& url) {
  g_autoptr(GError) error = nullptr;
  g_auto(GStrv) answer = g_proxy_resolver_lookup(resolver, url.c_str(), nullptr, &error);
  if (!answer) return std::string("error: ") + (error ? error->message : "none");
  return answer[0] ? answer[0] : "";
}

// The same, asked as a network stack asks: without blocking, the answer delivered on the
// thread's main context.
std::string firstAnswerAsync(GProxyResolver* resolver, const std::string& url) {
  struct Wait {
    bool done = false;
    std::string answer;
  } wait;
  g_proxy_resolver_lookup_async(
      resolver, url.c_str(), nullptr,
      +[](GObject* source, GAsyncResult* result, gpointer data) {
        auto& wait = *static_cast<Wait*>(data);
        g_autoptr(GError) error = nullptr;
        g_auto(GStrv) answer =
            g_proxy_resolver_lookup_finish(G_PROXY_RESOLVER(source), result, &error);
        wait.answer = answer ? (answer[0] ? answer[0] : "")
                             : std::string("error: ") + (error ? error->message : "none");
        wait.done = true;
      },
      &wait);
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!wait.done && std::chrono::steady_clock::now() < deadline)
    g_main_context_iteration(nullptr, TRUE);
  return wait.done ? wait.answer : "no answer";
}

// The desktop's settings alone (GNOME's, no proxy variable), which name a proxy for loopback
// too: the loader still reaches the local service directly with its login, and every other
// host through the proxy.
TEST(LoaderProxy, FollowsTheDesktopsSettingsAndStillReachesLoopbackDirectly) {
  if (!inFreshCopy()) return;
  TemporaryFolder config;
  test::RecordingProxy proxy(200, "from the proxy");
  test::LoopbackServer studio;
  studio.answer("/static/icon.png", 200, "icon");
  test::useGnomeProxySettings(config.path, "127.0.0.1", proxy.port());
  // The premise: the desktop's own resolver would send loopback to the proxy.
  const std::string local = studio.url("/static/icon.png");
  ASSERT_EQ(firstAnswer(g_proxy_resolver_get_default(), local), proxy.url());

  platform::CurlHttpLoader loader;
  expectLoopbackDirectAndOtherHostsProxied(loader, studio, proxy);
}

// Whatever route a request is given, loopback is reached directly: a route that names a
// proxy for everything (as a PAC script might) sends the local service nothing through it.
TEST(LoaderProxy, LoopbackStaysDirectWhateverTheRouteSays) {
  test::RecordingProxy proxy(200, "from the proxy");
  test::LoopbackServer studio;
  studio.answer("/", 200, "studio");
  studio.redirect("/elsewhere", studio.url("/"));
  test::LoopbackServer studio6("::1");
  if (studio6.listening()) studio6.answer("/", 200, "studio");
  platform::CurlHttpLoader loader([&](const std::string&) { return proxy.url(); });

  std::vector<std::string> urls = {studio.url("/"), studio.url("/elsewhere"),
                                   "http://localhost:" + std::to_string(studio.port()) + "/"};
  if (studio6.listening()) urls.push_back("http://[::1]:" + std::to_string(studio6.port()) + "/");
  for (const auto& url : urls) {
    const auto reply = fetch(loader, url);
    ASSERT_TRUE(reply) << url;
    EXPECT_EQ(reply->body, "studio") << url;
  }
  EXPECT_TRUE(proxy.requests().empty()) << testing::PrintToString(proxy.requests());
  // Other hosts go through the proxy the route names.
  const auto remote = fetch(loader, "http://studio-mac.example.test/");
  ASSERT_TRUE(remote);
  EXPECT_EQ(remote->body, "from the proxy");
  EXPECT_EQ(proxy.requests().size(), 1u);
}

// A route that cannot be told (a PAC script that fails, say) fails the request: it is not
// sent another way than the desktop's.
TEST(LoaderProxy, ARequestWhoseRouteCannotBeToldFails) {
  test::LoopbackServer server;
  server.answer("/", 200, "answer");
  platform::CurlHttpLoader loader([](const std::string&) { return std::nullopt; });
  EXPECT_FALSE(fetch(loader, server.url("/")));
  EXPECT_EQ(server.hits("/"), 0);
}

// Where the desktop's proxies come from, for the tests of both routes.
enum class ProxySource { Environment, GnomeSettings, PacScript };

class EngineResolver : public testing::TestWithParam<ProxySource> {};

// The resolver the web engine's network process asks, from the program's GIO module: loopback
// direct, even where the desktop's settings or a PAC script name a proxy for it, and every
// other host as the desktop's resolver says; the same answers, sync or async, as the URL
// loader's route.
TEST_P(EngineResolver, AnswersDirectForLoopbackAndAsTheDesktopForEveryOtherHost) {
  if (!inFreshCopy()) return;
  TemporaryFolder config;
  const std::string proxy = "http://127.0.0.1:3128";
  if (GetParam() == ProxySource::GnomeSettings) {
    test::useGnomeProxySettings(config.path, "127.0.0.1", 3128);
  } else if (GetParam() == ProxySource::PacScript) {
    test::usePacScript(config.path, "127.0.0.1", 3128);
  } else {
    ::setenv("http_proxy", proxy.c_str(), 1);
    ::setenv("https_proxy", proxy.c_str(), 1);
    ::unsetenv("no_proxy");
    ::unsetenv("NO_PROXY");
  }
  ::setenv("GIO_EXTRA_MODULES", MW_BINARY_DIR "/" MW_GIO_MODULE_DIR, 1);
  ::setenv("GIO_USE_PROXY_RESOLVER", gio::kLoopbackDirectResolver, 1);
  GProxyResolver* resolver = g_proxy_resolver_get_default();
  ASSERT_STREQ(G_OBJECT_TYPE_NAME(resolver), gio::kLoopbackDirectResolverType);
  const auto route = platform::CurlHttpLoader::desktopProxyRoute();

  struct Case {
    std::string url;
    std::string answer;  // GIO's
    std::string curl;    // the loader's
  };
  const Case cases[] = {
      {"http://127.0.0.1:8790/", "direct://", ""},
      {"http://127.0.0.1:8790", "direct://", ""},
      {"http://127.1.2.3:8790/", "direct://", ""},
      {"http://localhost:8790/", "direct://", ""},
      {"http://LOCALHOST./", "direct://", ""},
      {"http://studio.localhost:8790/", "direct://", ""},
      {"http://[::1]:8790/", "direct://", ""},
      {"https://127.0.0.1:8790/", "direct://", ""},
      {"http://studio-mac.example.test:8790/", proxy, proxy},
      {"https://studio-mac.example.test/", proxy, proxy},
      {"http://10.0.0.7:8790/", proxy, proxy},
      {"http://localhost.example.test/", proxy, proxy},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(firstAnswer(resolver, c.url), c.answer) << c.url;
    EXPECT_EQ(firstAnswerAsync(resolver, c.url), c.answer) << c.url;
    EXPECT_EQ(route(c.url).value_or("no route"), c.curl) << c.url;
  }
}

INSTANTIATE_TEST_SUITE_P(Desktop, EngineResolver,
                         testing::Values(ProxySource::Environment, ProxySource::GnomeSettings,
                                         ProxySource::PacScript),
                         [](const auto& info) -> std::string {
                           switch (info.param) {
                             case ProxySource::Environment:
                               return "Environment";
                             case ProxySource::GnomeSettings:
                               return "GnomeSettings";
                             case ProxySource::PacScript:
                               return "PacScript";
                           }
                           return "";
                         });

}  // namespace
}  // namespace mw
