#include <gtest/gtest.h>

#include <algorithm>
#include <variant>

#include "app/app_delegate.h"
#include "support/fake/fake_controller.h"
#include "support/fake/fake_platform.h"

namespace mw {
namespace {

using fake::FakeContainerView;
using fake::FakePlatform;
using fake::FakeWebView;
using fake::FakeWindow;

// The first content of the window, byte for byte ("\xE2\x80\xA6" is the ellipsis U+2026).
constexpr const char* kStartingPage =
    "<body style='font:15px -apple-system;background:Canvas;color:GrayText;display:flex;"
    "align-items:center;justify-content:center;height:90vh'>Marlwick Studio<br><span "
    "style='font-size:12px'>&nbsp;Starting\xE2\x80\xA6</span></body>";

class MainWindowTest : public testing::Test, protected fake::FakeController {
 protected:


  // The calls from the main web view's creation to the activation that ends the window build.
  std::vector<std::string> buildCalls() const {
    const auto& calls = p.log.calls;
    const int first = p.log.find("makeWebView web");
    const int last = p.log.find("app.activate", first < 0 ? 0 : first);
    if (first < 0 || last < 0) return {};
    return {calls.begin() + first, calls.begin() + last + 1};
  }
};

TEST_F(MainWindowTest, BuildsWebViewSessionAndWindowInOrder) {
  p.defaults.values["showIntro"] = false;
  launch();

  EXPECT_EQ(buildCalls(), (std::vector<std::string>{
                              "makeWebView web",
                              "web.addScriptMessageHandler mwserver",
                              "web.addScriptMessageHandler mwreconnect",
                              "web.setUIDelegate",
                              "web.setNavigationDelegate",
                              "web.setAllowsBackForwardNavigationGestures",
                              "makeWindow 1480x940",
                              "app.setMainWindow",
                              "window.setTitle Marlwick Studio",
                              "window.setTitlebarAppearsTransparent yes",
                              "window.setTitleHidden yes",
                              "window.setBackgroundColor",
                              "window.setMinSize 760x540",
                              "makeContainerView 1480x940",
                              "container.paintLayerWithWindowBackground",
                              "container.addFillingSubview web",
                              "window.setContentView",
                              "window.center",
                              "window.setFrameAutosaveName MarlwickStudioMain",
                              "window.setReleasedWhenClosed",
                              "web.loadHTMLString",
                              "window.makeKeyAndOrderFront",
                              "app.activate",
                          }));

  auto& web = *static_cast<FakeWebView*>(app->web());
  auto& window = *static_cast<FakeWindow*>(app->window());
  EXPECT_EQ(p.app.mainWindow, &window);
  EXPECT_TRUE(web.options.persistentDataStore);
  EXPECT_EQ(web.handlers["mwserver"], app.get());
  EXPECT_EQ(web.uiDelegate, app.get());
  EXPECT_EQ(web.navigationDelegate, app.get());
  EXPECT_EQ(web.backForwardGestures, false);
  EXPECT_EQ(web.htmlLoads, std::vector<std::string>{kStartingPage});
  EXPECT_EQ(web.currentUrl, "about:blank");

  // The suite session watches the main web view's own cookie store.
  ASSERT_NE(app->suiteSession(), nullptr);
  EXPECT_EQ(&web.cookieStore(), &p.cookies);
  EXPECT_EQ(p.cookies.observers, std::vector<platform::CookieStoreObserver*>{app->suiteSession()});

  EXPECT_EQ(window.width, 1480);
  EXPECT_EQ(window.height, 940);
  EXPECT_EQ(window.title, "Marlwick Studio");
  EXPECT_EQ(window.background, (platform::Color{0.086, 0.086, 0.086, 1.0}));
  EXPECT_EQ(window.releasedWhenClosed, false);
  EXPECT_TRUE(window.visible);
  auto* container = dynamic_cast<FakeContainerView*>(window.content);
  ASSERT_NE(container, nullptr);
  EXPECT_EQ(container->subviews, std::vector<platform::View*>{&web});
  EXPECT_EQ(app->introOverlay().view(), nullptr);
}

struct IntroCase {
  const char* name;
  std::optional<std::variant<bool, std::string>> showIntro;  // none: never set
  bool hasIntroPage;
  bool overlay;
};

TEST(MainWindowIntroTest, OverlayCoversTheWebViewOnlyWhenTheIntroIsOn) {
  const IntroCase cases[] = {
      {"default", std::nullopt, true, true},
      {"switched on", true, true, true},
      {"switched off", false, true, false},
      {"not a Boolean counts as on", std::string("no"), true, true},
      {"no intro page in the bundle", true, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakePlatform p;
    ProgramValues values;
    if (c.showIntro) p.defaults.values["showIntro"] = *c.showIntro;
    if (c.hasIntroPage) p.bundle.resources["intro.html"] = p.environment.home / "intro.html";
    auto app = std::make_shared<AppDelegate>(p.platform, values);
    p.app.setDelegate(app.get());
    p.app.run();

    auto& window = *static_cast<FakeWindow*>(app->window());
    auto& container = *dynamic_cast<FakeContainerView*>(window.content);
    if (!c.overlay) {
      EXPECT_EQ(app->introOverlay().view(), nullptr);
      EXPECT_EQ(container.subviews, std::vector<platform::View*>{app->web()});
      continue;
    }
    ASSERT_NE(app->introOverlay().view(), nullptr);
    // Added after the web view, so it lies above it, once the container is the content view
    // and before the window is placed and shown.
    EXPECT_EQ(container.subviews,
              (std::vector<platform::View*>{app->web(), app->introOverlay().view()}));
    const int added = p.log.find("container.addFillingSubview intro1");
    EXPECT_GT(added, p.log.find("window.setContentView"));
    EXPECT_LT(added, p.log.find("window.center"));
    EXPECT_LT(added, p.log.find("web.loadHTMLString"));
  }
}

}  // namespace
}  // namespace mw
