#pragma once

// The display a desktop test runs on, as scripts/desktop-session set it up: an X server
// (Xvfb), or a Wayland compositor (weston's headless backend). Most tests do not care; these
// helpers are for those that read pictures or need what only one of them offers.

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <array>
#include <filesystem>
#include <optional>
#include <string>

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

// A picture of a window as PNG: on X11 its frame as the screen shows it; on Wayland, where a
// client cannot read the screen, the window painted into a picture as it paints its surface.
bool takeWindowPicture(GtkWindow* window, const std::filesystem::path& file);

// Where a test keeps a picture for people to look at: build/test-pictures/NAME-x11.png or
// NAME-wayland.png (the folder is made when missing).
std::filesystem::path picturePath(const std::string& name);

// The smallest rectangle holding every pixel of `colour` in a picture, in its pixels.
struct PictureArea {
  int left = 0, top = 0, right = 0, bottom = 0;  // inclusive
  int centreX() const { return (left + right) / 2; }
  int centreY() const { return (top + bottom) / 2; }
};
std::optional<PictureArea> areaOfColour(const std::filesystem::path& picture,
                                        std::array<int, 3> colour);

}  // namespace mw::test

// For a test that needs what only an X server offers here (typing keys through XTEST, a window
// manager that moves the focus, a daemon that draws on X11): on a Wayland display it is
// skipped at once, with the reason, rather than failing after its time-outs.
#define MW_NEEDS_X11(reason) \
  if (::mw::test::onWayland()) GTEST_SKIP() << "needs X11: " << (reason)
