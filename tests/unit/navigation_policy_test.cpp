#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/url.h"
#include "intro/intro_overlay.h"
#include "support/fake/fake_platform.h"
#include "web/navigation_policy.h"

namespace mw {
namespace {

using platform::NavigationDecision;

constexpr const char* kLocal = "127.0.0.1";

TEST(NavigationPolicy, DecidesEachNavigationOfTheMainViewByTheRulesInOrder) {
  struct Case {
    std::string server;  // the host in use
    std::optional<std::string> url;
    NavigationPolicy policy;
  };
  const auto Allow = NavigationPolicy::Allow;
  const auto Open = NavigationPolicy::OpenExternally;
  const std::vector<Case> cases = {
      // Requests without a URL, and URLs without a host, are never filtered.
      {kLocal, std::nullopt, Allow},
      {kLocal, "about:blank", Allow},
      {kLocal, "data:text/html,x", Allow},
      {kLocal, "mailto:x@y", Allow},
      // This machine, under any scheme and port, also while a remote server is in use.
      {kLocal, "http://127.0.0.1:9999/x", Allow},
      {kLocal, "http://localhost/", Allow},
      {kLocal, "https://127.0.0.1/", Allow},
      {"studio-b.local", "http://127.0.0.1:8790/", Allow},
      {"studio-b.local", "http://localhost:8790/", Allow},
      // The server in use, on another port or under https.
      {"studio-b.local", "https://studio-b.local/x", Allow},
      {"studio-b.local", "http://studio-b.local:9000/", Allow},
      // The engine reports hosts in lower case; the server keeps the host as it was chosen.
      {"Studio-A.local", "http://studio-a.local:8790/", Allow},
      // Other web sites go to the desktop's browser.
      {kLocal, "https://example.com/", Open},
      {kLocal, "http://example.com/page?q=1", Open},
      {"Studio-A.local", "http://studio-b.local:8790/", Open},
      {"studio-b.local", "http://studio-a.local:8790/", Open},
      // Credentials in front of a host do not make it this machine.
      {kLocal, "http://127.0.0.1@example.com/", Open},
      // A host-bearing URL of another scheme is left to the web view.
      {kLocal, "ftp://example.com/", Allow},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.url.value_or("<no url>") << " with the server " << c.server);
    const auto url = c.url ? parseUrl(*c.url) : std::nullopt;
    const bool onServer = url && url->host && sameHost(*url->host, c.server);
    EXPECT_EQ(decidePolicy(c.url, onServer), c.policy);
  }
}

TEST(NavigationPolicy, TheOverlayGoesWhereverItsPageGoes) {
  fake::FakePlatform p;
  IntroOverlay intro(p.platform);
  auto overlay = p.views.makeWebView({});
  for (const char* url : {"https://example.com/", "file:///opt/marlwick/share/intro.html"})
    EXPECT_EQ(intro.decidePolicy(*overlay, {url}), NavigationDecision::Allow);
  EXPECT_TRUE(p.workspace.opened.empty());
}

}  // namespace
}  // namespace mw
