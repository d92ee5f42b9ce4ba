// The window's first frames, before the web engine has painted anything: the window colour
// where the views have nothing to show yet, and the intro's card where the intro page will
// be, so the window is never a bare dark box while the web content process starts.

#include <gtest/gtest.h>

#include <array>
#include <cmath>

#include "desktop_display.h"
#include "desktop_support.h"
#include "platform/gtk/gtk_backend.h"
#include "program_harness.h"
#include "web/pages.h"

namespace mw {
namespace {

using namespace std::chrono_literals;
using Colour = std::array<int, 3>;

Colour bytesOf(const GdkRGBA& c) {
  return {int(std::lround(c.red * 255)), int(std::lround(c.green * 255)),
          int(std::lround(c.blue * 255))};
}

// The intro card's dark violet plate (its gradient runs from #3a3052 to #110f18).
bool isPlate(const Colour& c) { return c[2] > c[0] + 5 && c[0] > c[1] + 4 && c[2] < 110; }

std::string text(const Colour& c) {
  return std::to_string(c[0]) + "," + std::to_string(c[1]) + "," + std::to_string(c[2]);
}

TEST(DesktopFirstFrame, BeforeAnyPageHasPaintedTheWindowShowsItsColourAndTheCard) {
  test::InProcessProgram program;
  platform::ViewFactory& views = program.platform().views;
  auto window = views.makeWindow(800, 600);
  window->setBackgroundColor({0.086, 0.086, 0.086, 1.0});
  auto content = views.makeContainerView(800, 600);
  ASSERT_TRUE(content->paintLayerWithWindowBackground());
  // Neither view loads anything: neither has a web content process, nor a frame of its own.
  auto studio = views.makeWebView({.persistentDataStore = true});
  studio->setBackgroundToWindowColor();
  content->addFillingSubview(*studio);
  auto intro = views.makeWebView({});
  intro->setDrawsBackground(false);
  intro->showPictureUntilFirstFrame(
      {platform::PagePicture::Look::IntroCard, "Marlwick", "Studio", "Finding your Studio"});
  content->addFillingSubview(*intro);
  window->setContentView(*content);
  window->makeKeyAndOrderFront();

  GtkWidget* over = gtk::widgetOf(*intro);
  ASSERT_NE(over, nullptr);
  const Colour windowColour = bytesOf(gtk::windowBackgroundColour(over));
  ASSERT_TRUE(test::spinUntil([&] { return test::colourShownAt(over, 8, 8) == windowColour; }))
      << text(test::colourShownAt(over, 8, 8)) << " is not the window colour "
      << text(windowColour);
  const int width = gtk_widget_get_allocated_width(over);
  const int height = gtk_widget_get_allocated_height(over);
  // Near the top of the plate, above its mark: the card, centred.
  const int plateTop = int(std::lround((height - 289) / 2.0));
  EXPECT_TRUE(isPlate(test::colourShownAt(over, width / 2, plateTop + 20)))
      << text(test::colourShownAt(over, width / 2, plateTop + 20));
  EXPECT_EQ(test::colourShownAt(over, 8, height - 8), windowColour);
  EXPECT_NE(windowColour, (Colour{22, 22, 22}));
  // Where a page paints no background of its own, the Studio's view will show that colour too.
  GdkRGBA background;
  webkit_web_view_get_background_color(WEBKIT_WEB_VIEW(gtk::widgetOf(*studio)), &background);
  EXPECT_EQ(bytesOf(background), windowColour);

  // The page's own first frame takes the card's place: a red square in the middle, and
  // nothing of the card left around it.
  intro->loadHTMLString(
      "<body style='margin:0;background:transparent'><div style='position:fixed;inset:0;"
      "margin:auto;width:120px;height:120px;background:rgb(200,0,0)'></div></body>");
  EXPECT_TRUE(test::spinUntil(
      [&] {
        return test::colourShownAt(over, width / 2, height / 2) == Colour{200, 0, 0};
      },
      30s))
      << text(test::colourShownAt(over, width / 2, height / 2));
  EXPECT_EQ(test::colourShownAt(over, width / 2, plateTop + 20), windowColour);
}

TEST(DesktopFirstFrame, BeforeItsPageHasPaintedTheMainViewShowsTheStartingPage) {
  test::InProcessProgram program;
  platform::ViewFactory& views = program.platform().views;
  auto window = views.makeWindow(800, 600);
  auto content = views.makeContainerView(800, 600);
  content->paintLayerWithWindowBackground();
  // It loads nothing: it never has a frame of its own.
  auto studio = views.makeWebView({.persistentDataStore = true});
  studio->showPictureUntilFirstFrame(pages::startingPicture());
  content->addFillingSubview(*studio);
  window->setContentView(*content);
  window->makeKeyAndOrderFront();

  // The page's own background (light here: the session asks for no dark style), with its
  // quiet lines in the middle.
  GtkWidget* view = gtk::widgetOf(*studio);
  const Colour page{0xf4, 0xf4, 0xf4};
  ASSERT_TRUE(test::spinUntil([&] { return test::colourShownAt(view, 8, 8) == page; }))
      << text(test::colourShownAt(view, 8, 8));
  const int width = gtk_widget_get_allocated_width(view);
  const int height = gtk_widget_get_allocated_height(view);
  int text = 0;
  for (int y = height / 2 - 20; y < height / 2 + 20; y += 2)
    for (int x = width / 2 - 60; x < width / 2 + 60; x += 2) {
      const Colour c = test::colourShownAt(view, x, y);
      if (c[0] < 160 && c[0] == c[1] && c[1] == c[2]) ++text;
    }
  EXPECT_GT(text, 20);
  EXPECT_EQ(test::colourShownAt(view, width / 2, height / 4), page);
}

}  // namespace
}  // namespace mw
