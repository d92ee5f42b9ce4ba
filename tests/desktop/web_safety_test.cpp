// The real web view and the whole program in a hostile environment: a proxy in the
// environment or the desktop's settings, a server that never answers, generated pages holding
// a NUL byte.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "desktop_support.h"
#include "platform/gtk/gtk_backend.h"
#include "platform/gtk/gtk_platform.h"
#include "program_harness.h"
#include "support/desktop_proxies.h"
#include "support/loopback_server.h"
#include "support/recording_proxy.h"

namespace mw {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Allows every navigation and records how loads failed.
struct RecordingDelegate : platform::NavigationDelegate {
  platform::NavigationDecision decidePolicy(platform::WebView&,
                                            const platform::NavigationAction&) override {
    return platform::NavigationDecision::Allow;
  }
  void didFinishNavigation(platform::WebView&) override {}
  bool didFailNavigation(platform::WebView&, const platform::NavigationError& error) override {
    failures.push_back(error.reason);
    return false;
  }
  std::vector<platform::LoadFailure> failures;
};

// The GTK platform and one web view made through the seam, as the program makes its own.
struct SeamWebView {
  SeamWebView() {
    static char name[] = "desktop_tests";
    static char* argv[] = {name, nullptr};
    gtk = std::make_unique<gtk::GtkPlatform>(1, argv);
    view = gtk->platform().views.makeWebView({});
    web = WEBKIT_WEB_VIEW(dynamic_cast<gtk::WidgetView&>(*view).widget());
    g_signal_connect(web, "load-failed",
                     G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent, gchar*, GError*,
                                    gpointer self) -> gboolean {
                       ++static_cast<SeamWebView*>(self)->failedLoads;
                       return FALSE;
                     }),
                     this);
  }
  ~SeamWebView() { g_signal_handlers_disconnect_by_data(web, this); }

  std::string text() const { return test::evaluate(web, "document.body.innerText").value_or(""); }

  std::unique_ptr<gtk::GtkPlatform> gtk;
  std::unique_ptr<platform::WebView> view;
  WebKitWebView* web = nullptr;
  int failedLoads = 0;
};

TEST(DesktopWebView, AStalledRequestIsStoppedAtItsTimeOutAndReloadAsksAgain) {
  test::LoopbackServer studio;
  studio.hang("/");
  SeamWebView page;
  RecordingDelegate delegate;
  page.view->setNavigationDelegate(&delegate);
  page.view->loadHTMLString("<p>Starting</p>");
  ASSERT_TRUE(test::spinUntil([&] { return page.text() == "\"Starting\""; }));

  page.view->loadRequest(studio.url("/"), platform::CachePolicy::UseProtocolCachePolicy, 1.0);
  ASSERT_TRUE(test::spinUntil([&] { return studio.hits("/") == 1; }, 30s));
  // The server never answers: the load ends as failed once its time-out has run out.
  ASSERT_TRUE(test::spinUntil([&] { return page.failedLoads == 1; }, 30s));
  EXPECT_FALSE(webkit_web_view_is_loading(page.web));
  EXPECT_EQ(delegate.failures, std::vector<platform::LoadFailure>{platform::LoadFailure::TimedOut});
  EXPECT_EQ(page.text(), "\"Starting\"");

  // The server recovers. No page of it was ever shown, so a reload asks for it again rather
  // than reloading the page before it.
  studio.answer("/", test::Reply{200, "<p>Studio</p>", {{"Content-Type", "text/html"}}});
  page.view->reloadFromOrigin();
  ASSERT_TRUE(test::spinUntil([&] { return page.text() == "\"Studio\""; }, 30s)) << page.text();
  EXPECT_EQ(studio.hits("/"), 2);
  EXPECT_EQ(page.view->url(), studio.url("/"));

  // Once shown, the page's time-out is done with: waiting past it changes nothing.
  test::spinFor(1500ms);
  EXPECT_EQ(page.failedLoads, 1);
  EXPECT_EQ(page.text(), "\"Studio\"");
  // And a reload is an ordinary one.
  page.view->reload();
  ASSERT_TRUE(test::spinUntil([&] { return studio.hits("/") == 3; }, 30s));
  page.view->setNavigationDelegate(nullptr);
}

TEST(DesktopWebView, AGeneratedPageIsLoadedWholeEvenWithANulByteInIt) {
  SeamWebView page;
  const std::string html("<p>before</p>\0<p id='after'>after</p>", 37);
  ASSERT_EQ(html.find('\0'), 13u);
  page.view->loadHTMLString(html);
  ASSERT_TRUE(test::spinUntil([&] {
    return test::evaluate(page.web, "!!document.getElementById('after')").value_or("") == "true";
  })) << page.text();
  EXPECT_EQ(page.view->url().value_or(""), "about:blank");
}

void proxyEverythingThrough(const test::RecordingProxy& proxy) {
  for (const char* name :
       {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
    ::setenv(name, proxy.url().c_str(), 1);
  ::unsetenv("no_proxy");
  ::unsetenv("NO_PROXY");
}

// GNOME's proxy settings alone, with no proxy variable and no host they leave direct, not even
// loopback: the desktop's route, as GNOME's own applications take it.
void proxyEverythingThroughTheDesktopsSettings(const test::RecordingProxy& proxy) {
  test::useGnomeProxySettings(test::desktopHome() / ".config", "127.0.0.1", proxy.port());
}

std::string requestLine(const std::string& head) { return head.substr(0, head.find("\r\n")); }

// The engine sends a host that is not loopback through the proxy, and shows its answer.
void expectTheEngineToGoThrough(const test::RecordingProxy& proxy) {
  SeamWebView page;
  page.view->loadRequest("http://studio-mac.example.test:8790/",
                         platform::CachePolicy::UseProtocolCachePolicy, 30.0);
  ASSERT_TRUE(test::spinUntil([&] { return page.text() == "\"through the proxy\""; }, 30s))
      << page.text();
  const auto heads = proxy.requests();
  ASSERT_FALSE(heads.empty());
  EXPECT_EQ(requestLine(heads[0]), "GET http://studio-mac.example.test:8790/ HTTP/1.1");
}

// The engine follows the environment's proxy for other hosts, as the URL loader does, so a
// probe of a remote Studio and its page load take the same route.
TEST(DesktopProxy, TheEngineSendsOtherHostsThroughTheEnvironmentsProxy) {
  test::RecordingProxy proxy(200, "through the proxy");
  proxyEverythingThrough(proxy);
  expectTheEngineToGoThrough(proxy);
}

// And the desktop's settings, where they alone name the proxy.
TEST(DesktopProxy, TheEngineSendsOtherHostsThroughTheDesktopsProxy) {
  test::RecordingProxy proxy(200, "through the proxy");
  proxyEverythingThroughTheDesktopsSettings(proxy);
  expectTheEngineToGoThrough(proxy);
}

// The program with a proxy named for every host, loopback included, and a login shared by the
// suite: the local Studio is still reached directly, its page loads, and neither a request
// for it nor the login ever reaches the proxy.
void expectTheLocalStudioToBeReachedDirectly(const test::RecordingProxy& proxy) {
  const fs::path shared = test::desktopHome() / "Library/Application Support/Marlwick";
  fs::create_directories(shared);
  std::ofstream(shared / "suite-session") << "login-behind-proxy";
  test::DemoService service;
  ASSERT_TRUE(service.ready());
  test::InProcessProgram program;
  program.launch();

  const bool studioShown = test::spinUntil(
      [&] {
        return program.uri() == "http://127.0.0.1:8790/" &&
               test::evaluate(program.mainWebView(), "!!document.getElementById('confirm-result')")
                       .value_or("") == "true";
      },
      60s);
  EXPECT_TRUE(proxy.requests().empty()) << testing::PrintToString(proxy.requests());
  ASSERT_TRUE(studioShown) << program.uri() << " " << program.bodyText();
  // The page request and the first poll both reached the Studio, with the login.
  std::optional<nlohmann::json> log;
  ASSERT_TRUE(test::spinUntil(
      [&] {
        log = test::studioRequests();
        return log && test::firstRequest(*log, "GET", "/api/projects");
      },
      30s));
  EXPECT_EQ((*log)[*test::firstRequest(*log, "GET", "/")]["cookie"], "dadezaz=login-behind-proxy");
  EXPECT_EQ((*log)[*test::firstRequest(*log, "GET", "/api/projects")]["cookie"],
            "dadezaz=login-behind-proxy");

  EXPECT_TRUE(proxy.requests().empty()) << testing::PrintToString(proxy.requests());
  for (const auto& head : proxy.requests())
    EXPECT_EQ(head.find("login-behind-proxy"), std::string::npos) << head;
}

// Every proxy variable pointing at a recording proxy and no exceptions, as a company machine
// might have it.
TEST(DesktopProxy, TheLocalStudioAndItsLoginNeverGoThroughTheEnvironmentsProxy) {
  test::resetProgramState();
  test::RecordingProxy proxy;
  proxyEverythingThrough(proxy);
  expectTheLocalStudioToBeReachedDirectly(proxy);
}

// The desktop's settings naming the proxy for every host: GNOME's own resolver would send
// loopback to it.
TEST(DesktopProxy, TheLocalStudioAndItsLoginNeverGoThroughTheDesktopsProxy) {
  test::resetProgramState();
  test::RecordingProxy proxy;
  proxyEverythingThroughTheDesktopsSettings(proxy);
  expectTheLocalStudioToBeReachedDirectly(proxy);
}

// A PAC script that names the proxy for every URL, loopback's included, run by libproxy.
TEST(DesktopProxy, TheLocalStudioAndItsLoginNeverGoThroughAPacScriptsProxy) {
  test::resetProgramState();
  test::RecordingProxy proxy;
  test::usePacScript(test::desktopHome() / "pac", "127.0.0.1", proxy.port());
  expectTheLocalStudioToBeReachedDirectly(proxy);
}

TEST(DesktopProxy, TheEngineSendsOtherHostsThroughAPacScriptsProxy) {
  test::RecordingProxy proxy(200, "through the proxy");
  test::usePacScript(test::desktopHome() / "pac", "127.0.0.1", proxy.port());
  expectTheEngineToGoThrough(proxy);
}

// A remembered Studio on another computer, on a desktop whose settings alone name a proxy:
// the program's probe of it (the URL loader) and its page load (the web engine) both go
// through the proxy, while this computer, probed too, is reached directly: nothing listens
// there, and the proxy's answer for it would otherwise have been taken for a Studio.
TEST(DesktopProxy, AStudioElsewhereIsReachedThroughTheDesktopsProxyByTheLoaderAndTheEngine) {
  test::resetProgramState();
  test::turnTheIntroOff();
  test::RecordingProxy proxy(200, "the Studio elsewhere");
  proxyEverythingThroughTheDesktopsSettings(proxy);
  const fs::path shared = test::desktopHome() / "Library/Application Support/Marlwick";
  fs::create_directories(shared);
  std::ofstream(shared / "server-host") << "studio-mac.example.test";
  test::InProcessProgram program;
  program.launch();

  const std::string studio = "http://studio-mac.example.test:8790/";
  ASSERT_TRUE(test::spinUntil(
      [&] {
        return program.uri() == studio &&
               program.bodyText().find("the Studio elsewhere") != std::string::npos;
      },
      60s))
      << program.uri() << " " << program.bodyText() << " "
      << testing::PrintToString(proxy.requests());
  bool probed = false;
  bool loaded = false;
  for (const auto& head : proxy.requests()) {
    const std::string line = requestLine(head);
    EXPECT_EQ(line.find("GET " + studio), 0u) << head;
    // The engine's request for the page carries its own user agent; the loader's do not.
    if (line == "GET " + studio + " HTTP/1.1" && head.find("AppleWebKit") != std::string::npos)
      loaded = true;
    else if (head.find("AppleWebKit") == std::string::npos)
      probed = true;
  }
  EXPECT_TRUE(probed) << testing::PrintToString(proxy.requests());
  EXPECT_TRUE(loaded) << testing::PrintToString(proxy.requests());
}

// Where the program's proxy module cannot be found (an empty folder lies over it here), the
// engine is given no proxy rather than one it could not keep loopback from: the built
// program, with every proxy variable set, still loads the local Studio directly with its
// login, and says why on standard error.
TEST(DesktopProxy, WithoutItsProxyModuleTheEngineUsesNoProxyAtAll) {
  if (std::system("unshare -m true 2> /dev/null") != 0)
    GTEST_SKIP() << "hiding the module needs a mount namespace (unshare -m)";
  test::resetProgramState();
  test::turnTheIntroOff();
  test::RecordingProxy proxy;
  proxyEverythingThrough(proxy);
  const fs::path shared = test::desktopHome() / "Library/Application Support/Marlwick";
  fs::create_directories(shared);
  std::ofstream(shared / "suite-session") << "login-behind-proxy";
  test::DemoService service;
  ASSERT_TRUE(service.ready());
  test::ChildProgram program({.wrapper = {"/usr/bin/unshare", "-m", "--", "/bin/sh", "-c",
                                          "set -e; mount -t tmpfs tmpfs \"$1\"; shift; exec \"$@\"",
                                          "sh", MW_BINARY_DIR "/" MW_GIO_MODULE_DIR}});
  ASSERT_TRUE(program.running());

  std::optional<nlohmann::json> log;
  ASSERT_TRUE(test::spinUntil(
      [&] {
        log = test::studioRequests();
        return log && test::firstRequest(*log, "GET", "/") &&
               test::firstRequest(*log, "GET", "/api/projects");
      },
      60s))
      << test::readFile(test::desktopHome() / "program.log").value_or("");
  EXPECT_EQ((*log)[*test::firstRequest(*log, "GET", "/")]["cookie"], "dadezaz=login-behind-proxy");
  EXPECT_TRUE(proxy.requests().empty()) << testing::PrintToString(proxy.requests());
  EXPECT_NE(test::readFile(test::desktopHome() / "program.log")
                .value_or("")
                .find("proxy module (marlwick-studio-loopback-direct) did not load"),
            std::string::npos)
      << test::readFile(test::desktopHome() / "program.log").value_or("");
}

}  // namespace
}  // namespace mw
