#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/app_delegate.h"
#include "support/fake/fake_controller.h"
#include "support/fake/fake_platform.h"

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

TEST(NavigationPolicy, DecidesEachNavigationByTheRulesInOrder) {
  enum class From { Main, Overlay };
  struct Case {
    From from;
    std::string base;
    std::optional<std::string> url;
    NavigationDecision decision;
    bool openedExternally;
  };
  const auto Allow = NavigationDecision::Allow;
  const auto Cancel = NavigationDecision::Cancel;
  const std::vector<Case> cases = {
      // The overlay may go anywhere, even where the main view may not.
      {From::Overlay, kLocalBase, "https://example.com/", Allow, false},
      {From::Overlay, kLocalBase, "file:///opt/marlwick/share/intro.html", Allow, false},
      // Requests without a URL, and URLs without a host, are never filtered.
      {From::Main, kLocalBase, std::nullopt, Allow, false},
      {From::Main, kLocalBase, "about:blank", Allow, false},
      {From::Main, kLocalBase, "data:text/html,x", Allow, false},
      {From::Main, kLocalBase, "mailto:x@y", Allow, false},
      // This machine, under any scheme and port, also while a remote server is in use.
      {From::Main, kLocalBase, "http://127.0.0.1:9999/x", Allow, false},
      {From::Main, kLocalBase, "http://localhost/", Allow, false},
      {From::Main, kLocalBase, "https://127.0.0.1/", Allow, false},
      {From::Main, "http://studio-b.local:8790", "http://127.0.0.1:8790/", Allow, false},
      {From::Main, "http://studio-b.local:8790", "http://localhost:8790/", Allow, false},
      // The server in use, on another port or under https.
      {From::Main, "http://studio-b.local:8790", "https://studio-b.local/x", Allow, false},
      {From::Main, "http://studio-b.local:8790", "http://studio-b.local:9000/", Allow, false},
      // The engine reports hosts in lower case while BASE keeps the host as it was chosen.
      {From::Main, "http://Studio-A.local:8790", "http://studio-a.local:8790/", Allow, false},
      // Other web sites go to the desktop's browser.
      {From::Main, kLocalBase, "https://example.com/", Cancel, true},
      {From::Main, kLocalBase, "http://example.com/page?q=1", Cancel, true},
      {From::Main, "http://Studio-A.local:8790", "http://studio-b.local:8790/", Cancel, true},
      {From::Main, "http://studio-b.local:8790", "http://studio-a.local:8790/", Cancel, true},
      // Credentials in front of a host do not make it this machine.
      {From::Main, kLocalBase, "http://127.0.0.1@example.com/", Cancel, true},
      // A BASE without a host trusts nobody beyond this machine.
      {From::Main, "", "https://example.com/", Cancel, true},
      {From::Main, "", "http://127.0.0.1:8790/", Allow, false},
      // A host-bearing URL of another scheme is left to the web view.
      {From::Main, kLocalBase, "ftp://example.com/", Allow, false},
  };

  Launched l;
  ASSERT_NE(l.app->intro(), nullptr);
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << (c.from == From::Main ? "main " : "overlay ")
                                    << c.url.value_or("<no url>") << " with BASE " << c.base);
    l.values.BASE = c.base;
    l.p.workspace.opened.clear();
    auto& view = c.from == From::Main ? *l.app->web() : *l.app->intro();
    EXPECT_EQ(l.app->decidePolicy(view, {c.url}), c.decision);
    if (c.openedExternally)
      EXPECT_EQ(l.p.workspace.opened, std::vector<std::string>{*c.url});
    else
      EXPECT_TRUE(l.p.workspace.opened.empty());
  }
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
