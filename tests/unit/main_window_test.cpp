#include <gtest/gtest.h>

#include <algorithm>
#include <variant>

#include "app/app_delegate.h"
#include "web/pages.h"
#include "support/fake/fake_controller.h"
#include "support/fake/fake_platform.h"

namespace mw {
namespace {

using fake::FakeContainerView;
using fake::FakePlatform;
using fake::FakeWebView;
using fake::FakeWindow;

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

  // The main view (with its starting page already on its way) first, then the window.
  EXPECT_EQ(buildCalls(), (std::vector<std::string>{
                              "makeWebView web",
                              "web.addUserScript",
                              "web.addUserScript",
                              "web.addScriptMessageHandler mwreconnect",
                              "web.addScriptMessageHandler mwserver",
                              "web.setUIDelegate",
                              "web.setNavigationDelegate",
                              "web.setAllowsBackForwardNavigationGestures",
                              "web.setBackgroundToWindowColor",
                              "makeContainerView 1480x940",
                              "container.paintLayerWithWindowBackground",
                              "container.addFillingSubview web",
                              "web.showPictureUntilFirstFrame",
                              "web.loadHTMLString",
                              "makeWindow 1480x940",
                              "app.setMainWindow",
                              "window.setTitle Marlwick Studio",
                              "window.setTitlebarAppearsTransparent yes",
                              "window.setTitleHidden yes",
                              "window.setBackgroundColor",
                              "window.setMinSize 760x540",
                              "window.setContentView",
                              "window.center",
                              "window.setFrameAutosaveName MarlwickStudioMain",
                              "window.setReleasedWhenClosed",
                              "window.makeKeyAndOrderFront",
                              "app.activate",
                          }));

  auto& web = static_cast<FakeWebView&>(app->mainView().web());
  auto& window = *static_cast<FakeWindow*>(app->window());
  EXPECT_EQ(app->mainView().shownPage(), pages::Kind::Starting);
  // Where a page paints no background, and before the first page's own frame, the view
  // shows the window's colour, as the container beneath it does.
  EXPECT_TRUE(web.windowColorBackground);
  // The starting page is on screen from the window's first frame, painted by the platform
  // until the page's own frame replaces it.
  EXPECT_EQ(web.picture, pages::startingPicture());
  EXPECT_EQ(p.app.mainWindow, &window);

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
    platform::WebView* web = &app->mainView().web();
    if (!c.overlay) {
      EXPECT_EQ(app->introOverlay().view(), nullptr);
      EXPECT_EQ(container.subviews, std::vector<platform::View*>{web});
      continue;
    }
    ASSERT_NE(app->introOverlay().view(), nullptr);
    // Added after the web view, so it lies above it, once the container is the content view
    // and before the window is placed and shown.
    EXPECT_EQ(container.subviews,
              (std::vector<platform::View*>{web, app->introOverlay().view()}));
    const int added = p.log.find("container.addFillingSubview intro1");
    EXPECT_GT(added, p.log.find("window.setContentView"));
    EXPECT_LT(added, p.log.find("window.center"));
  }
}

}  // namespace
}  // namespace mw
