#pragma once

// A fixture for tests of the program's window as a desktop shows it: openbox on the test's
// X display, or the Wayland compositor of the session, and the window built as at launch (no
// server is looked for, no intro), shown, and focused by openbox. The headless compositor
// has no seat, so there a window is shown but never focused.

#include <gtest/gtest.h>

#include <memory>

#include "desktop_display.h"
#include "desktop_support.h"
#include "program_harness.h"
#include "window_manager.h"

namespace mw::test {

class WindowOnADesktop : public ::testing::Test {
 protected:
  void SetUp() override {
    resetProgramState();
    turnTheIntroOff();
    if (!onWayland()) {
      ASSERT_TRUE(windowManager_.running()) << "openbox did not start";
    }
  }

  void buildWindow() {
    program_ = std::make_unique<InProcessProgram>();
    program_->buildWindow();
    if (onWayland()) {
      ASSERT_TRUE(spinUntil([&] { return gtk_widget_get_mapped(GTK_WIDGET(program_->window())); }));
      spinFor(std::chrono::milliseconds(300));
      return;
    }
    ASSERT_TRUE(spinUntil([&] { return gtk_window_is_active(program_->window()) != FALSE; }))
        << "the window manager never gave the window the focus";
  }

  WindowManager windowManager_;  // first: GTK must see a window manager from the start
  std::unique_ptr<InProcessProgram> program_;
};

}  // namespace mw::test
