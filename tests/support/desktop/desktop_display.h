#pragma once

// The display a desktop test runs on, as scripts/desktop-session set it up: an X server
// (Xvfb), or a Wayland compositor (weston's headless backend). Most tests do not care; these
// helpers are for those that read pictures or need what only one of them offers.

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <array>
#include <filesystem>

namespace mw::test {

// True when the session's display is a Wayland compositor. Read from the session's
// environment, so it holds before GTK has opened the display.
bool onWayland();

// Whether the display has a keyboard, so that a window can have the focus and become active.
// Weston's headless backend has no seat at all: no window there is ever active.
bool displayHasKeyboard();

// The colour shown at a point of `widget` (as {red, green, blue}), or {-1, -1, -1} when it
// cannot be read. On X11 it is read back from the X server: what is on the screen. A Wayland
// client cannot read the screen, nor does it know where its window lies on it, so there the
// window paints itself into a picture the size of that one point, as it paints its surface.
std::array<int, 3> colourShownAt(GtkWidget* widget, int x, int y);

// A picture of the whole screen as a PNG file: on X11 the root window, on Wayland the
// compositor's own screenshot (weston-screenshooter, which needs weston's --debug).
bool takeScreenPicture(const std::filesystem::path& file);


}  // namespace mw::test

// For a test that needs what only an X server offers here (typing keys through XTEST, a window
// manager that moves the focus, a daemon that draws on X11): on a Wayland display it is
// skipped at once, with the reason, rather than failing after its time-outs.
#define MW_NEEDS_X11(reason) \
  if (::mw::test::onWayland()) GTEST_SKIP() << "needs X11: " << (reason)
