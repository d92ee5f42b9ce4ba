// The window's size and place on screens of several sizes and scales, each a display of its
// own with a window manager (openbox): the content has its size where the screen holds it,
// and the window never stands larger than its monitor's work area, on a first run or with a
// frame saved on another screen.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include "desktop_display.h"
#include "desktop_support.h"
#include "program_harness.h"
#include "window_manager.h"

namespace mw {
namespace {

using namespace std::chrono_literals;
using test::spinUntil;

struct Size {
  int width, height;
};

struct ScreenCase {
  const char* name;
  Size screen;  // in device pixels
  int scale;
  bool clientSideDecorations;
  const char* savedFrame;           // as an earlier run saved it; nullptr for a first run
  std::optional<Size> contentSize;  // where the screen holds the content's size
  // Openbox keeps windows on screen by itself; without a window manager nothing does.
  bool windowManager = true;
};

std::ostream& operator<<(std::ostream& out, const ScreenCase& c) { return out << c.name; }

bool inside(const GdkRectangle& inner, const GdkRectangle& outer) {
  return inner.x >= outer.x && inner.y >= outer.y &&
         inner.x + inner.width <= outer.x + outer.width &&
         inner.y + inner.height <= outer.y + outer.height;
}

std::string text(const GdkRectangle& r) {
  return std::to_string(r.x) + "," + std::to_string(r.y) + " " + std::to_string(r.width) + "x" +
         std::to_string(r.height);
}

class WindowSize : public ::testing::TestWithParam<ScreenCase> {
 protected:
  void SetUp() override {
    MW_NEEDS_X11("starts X screens of its own sizes, with and without a window manager");
    const ScreenCase& c = GetParam();
    // All before the first GTK call: GTK reads them once.
    if (c.scale != 1) setenv("GDK_SCALE", std::to_string(c.scale).c_str(), 1);
    if (!c.clientSideDecorations) setenv("GTK_CSD", "0", 1);
    screen_ = std::make_unique<test::PrivateScreen>(c.screen.width, c.screen.height);
    ASSERT_TRUE(screen_->running()) << "Xvfb did not start";
    if (c.windowManager) {
      windowManager_ = std::make_unique<test::WindowManager>();
      ASSERT_TRUE(windowManager_->running()) << "openbox did not start";
    }

    test::resetProgramState();
    const auto config = test::desktopHome() / ".config/marlwick-studio";
    std::filesystem::create_directories(config);
    std::ofstream defaults(config / "defaults.conf");
    defaults << "[Defaults]\nshowIntro=false\n";
    if (c.savedFrame) defaults << "[Frames]\nMarlwickStudioMain=" << c.savedFrame << "\n";
  }

  void TearDown() override {
    program_.reset();
    windowManager_.reset();
    screen_.reset();
    unsetenv("GDK_SCALE");
    unsetenv("GTK_CSD");
  }

  std::unique_ptr<test::PrivateScreen> screen_;
  std::unique_ptr<test::WindowManager> windowManager_;
  std::unique_ptr<test::InProcessProgram> program_;
};

TEST_P(WindowSize, TheWindowFitsItsWorkAreaAndTheContentHasItsSizeWhereItFits) {
  const ScreenCase& c = GetParam();
  program_ = std::make_unique<test::InProcessProgram>();
  program_->buildWindow();
  GtkWindow* window = program_->window();
  ASSERT_TRUE(spinUntil([&] {
    return c.windowManager ? gtk_window_is_active(window) != FALSE
                           : gtk_widget_get_mapped(GTK_WIDGET(window)) != FALSE;
  })) << "the window never came on screen";
  test::spinFor(1s);  // fitted to the window manager's frame, and laid out

  GdkWindow* native = gtk_widget_get_window(GTK_WIDGET(window));
  GdkRectangle area;
  gdk_monitor_get_workarea(gdk_display_get_monitor_at_window(gdk_display_get_default(), native),
                           &area);
  EXPECT_EQ(area.width, c.screen.width / c.scale);
  EXPECT_EQ(area.height, c.screen.height / c.scale);
  // The whole window, with the desktop's title bar or its own.
  GdkRectangle frame;
  gdk_window_get_frame_extents(native, &frame);
  EXPECT_TRUE(inside(frame, area)) << "window " << text(frame) << " on work area " << text(area);

  GtkAllocation content;
  gtk_widget_get_allocation(GTK_WIDGET(program_->mainWebView()), &content);
  if (c.contentSize) {
    EXPECT_EQ(content.width, c.contentSize->width);
    EXPECT_EQ(content.height, c.contentSize->height);
  } else {
    // Cut to the screen, not below what it holds.
    EXPECT_GE(frame.width, area.width - 2) << text(frame);
    EXPECT_GE(frame.height, area.height - 2) << text(frame);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Screens, WindowSize,
    ::testing::Values(
        ScreenCase{"FirstRunOnALargeScreen", {1920, 1200}, 1, true, nullptr, Size{1480, 940}},
        ScreenCase{"FirstRunOnALargeScreenUnderTheDesktopsTitleBar",
                   {1920, 1200},
                   1,
                   false,
                   nullptr,
                   Size{1480, 940}},
        ScreenCase{"FirstRunOnASmallScreen", {1280, 720}, 1, true, nullptr, std::nullopt},
        ScreenCase{"FirstRunOnASmallScreenUnderTheDesktopsTitleBar",
                   {1280, 720},
                   1,
                   false,
                   nullptr,
                   std::nullopt},
        ScreenCase{"FirstRunOnASmallScreenWithNoWindowManager",
                   {1280, 720},
                   1,
                   true,
                   nullptr,
                   std::nullopt,
                   false},
        ScreenCase{"AFrameSavedLargerThanAScaledScreen",
                   {1600, 1000},
                   2,
                   true,
                   "0 0 1600 1240",
                   std::nullopt},
        ScreenCase{"AFrameSavedOffTheScreenComesBackOntoIt",
                   {1920, 1200},
                   1,
                   true,
                   "2500 1400 1000 700",
                   Size{1000, 700}},
        ScreenCase{"AFrameSavedOffTheScreenComesBackOntoItWithNoWindowManager",
                   {1920, 1200},
                   1,
                   true,
                   "2500 1400 1000 700",
                   Size{1000, 700},
                   false}),
    [](const ::testing::TestParamInfo<ScreenCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace mw
