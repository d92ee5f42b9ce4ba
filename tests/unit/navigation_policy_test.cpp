#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/app_delegate.h"
#include "support/fake/fake_controller.h"
#include "support/fake/fake_platform.h"
#include "web/navigation_policy.h"

namespace mw {
namespace {

using platform::NavigationDecision;

// A launched controller with the intro overlay showing, so both kinds of web view can ask.
struct Launched : fake::FakeController {
  Launched() {
    p.bundle.resources["intro.html"] = "/opt/marlwick/share/intro.html";
    FakeController::launch();
  }
};

constexpr const char* kLocalBase = "http://127.0.0.1:8790";

TEST(NavigationPolicy, DecidesEachNavigationOfTheMainViewByTheRulesInOrder) {
  struct Case {
    std::string base;
    std::optional<std::string> url;
    NavigationPolicy policy;
  };
  const auto Allow = NavigationPolicy::Allow;
  const auto Open = NavigationPolicy::OpenExternally;
  const std::vector<Case> cases = {
      // Requests without a URL, and URLs without a host, are never filtered.
      {kLocalBase, std::nullopt, Allow},
      {kLocalBase, "about:blank", Allow},
      {kLocalBase, "data:text/html,x", Allow},
      {kLocalBase, "mailto:x@y", Allow},
      // This machine, under any scheme and port, also while a remote server is in use.
      {kLocalBase, "http://127.0.0.1:9999/x", Allow},
      {kLocalBase, "http://localhost/", Allow},
      {kLocalBase, "https://127.0.0.1/", Allow},
      {"http://studio-b.local:8790", "http://127.0.0.1:8790/", Allow},
      {"http://studio-b.local:8790", "http://localhost:8790/", Allow},
      // The server in use, on another port or under https.
      {"http://studio-b.local:8790", "https://studio-b.local/x", Allow},
      {"http://studio-b.local:8790", "http://studio-b.local:9000/", Allow},
      // The engine reports hosts in lower case while BASE keeps the host as it was chosen.
      {"http://Studio-A.local:8790", "http://studio-a.local:8790/", Allow},
      // Other web sites go to the desktop's browser.
      {kLocalBase, "https://example.com/", Open},
      {kLocalBase, "http://example.com/page?q=1", Open},
      {"http://Studio-A.local:8790", "http://studio-b.local:8790/", Open},
      {"http://studio-b.local:8790", "http://studio-a.local:8790/", Open},
      // Credentials in front of a host do not make it this machine.
      {kLocalBase, "http://127.0.0.1@example.com/", Open},
      // A BASE without a host trusts nobody beyond this machine.
      {"", "https://example.com/", Open},
      {"", "http://127.0.0.1:8790/", Allow},
      // A host-bearing URL of another scheme is left to the web view.
      {kLocalBase, "ftp://example.com/", Allow},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.url.value_or("<no url>") << " with BASE " << c.base);
    EXPECT_EQ(decidePolicy(c.url, c.base), c.policy);
  }
}

TEST(NavigationPolicy, TheMainViewCancelsAndOpensExternallyWhatThePolicySendsAway) {
  Launched l;
  auto& web = *l.app->web();
  EXPECT_EQ(l.app->decidePolicy(web, {"https://example.com/"}), NavigationDecision::Cancel);
  EXPECT_EQ(l.p.workspace.opened, std::vector<std::string>{"https://example.com/"});
  l.p.workspace.opened.clear();
  EXPECT_EQ(l.app->decidePolicy(web, {"http://127.0.0.1:8790/x"}), NavigationDecision::Allow);
  EXPECT_TRUE(l.p.workspace.opened.empty());
}

TEST(NavigationPolicy, TheOverlayGoesWhereverItsPageGoes) {
  Launched l;
  auto* overlay = l.app->introOverlay().view();
  ASSERT_NE(overlay, nullptr);
  for (const char* url : {"https://example.com/", "file:///opt/marlwick/share/intro.html"})
    EXPECT_EQ(l.app->introOverlay().decidePolicy(*overlay, {url}), NavigationDecision::Allow);
  EXPECT_TRUE(l.p.workspace.opened.empty());
}

TEST(NavigationPolicy, PopUpsOpenWhateverTheyCarryAndNeverMakeAWebView) {
  struct Case {
    std::optional<std::string> url;
    std::vector<std::string> opened;
  };
  const std::vector<Case> cases = {
      {"https://example.com/", {"https://example.com/"}},
      // Studio pages too: a pop-up never stays in the app.
      {"http://127.0.0.1:8790/projects/1", {"http://127.0.0.1:8790/projects/1"}},
      // Passed on even when the desktop cannot open it.
      {"about:blank", {"about:blank"}},
      {std::nullopt, {}},
  };
  Launched l;
  const int viewsBefore = l.p.views.webViewsMade;
  const auto loadsBefore = static_cast<fake::FakeWebView*>(l.app->web())->htmlLoads;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url.value_or("<no url>"));
    l.p.workspace.opened.clear();
    EXPECT_EQ(l.app->createWebView(*l.app->web(), {c.url}), nullptr);
    EXPECT_EQ(l.p.workspace.opened, c.opened);
  }
  EXPECT_EQ(l.p.views.webViewsMade, viewsBefore);
  auto* web = static_cast<fake::FakeWebView*>(l.app->web());
  EXPECT_EQ(web->htmlLoads, loadsBefore);
  EXPECT_TRUE(web->requests.empty());
}

}  // namespace
}  // namespace mw
