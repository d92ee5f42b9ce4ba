#pragma once

// A real window manager on the test's private display, and a real keyboard: what a desktop
// test needs to see focus, activation and shortcuts as a user's desktop has them. Xvfb alone
// has no window manager, so no window there is ever "active" the way a desktop makes it.

#include <glib.h>
#include <sys/types.h>

#include <string>
#include <vector>

namespace mw::test {

// A screen of its own for the test process: an X display (Xvfb) with one screen of the size
// given, made the process's display (DISPLAY) while the object lives. Start it before the
// first GTK call and before the window manager, which then runs on it.
class PrivateScreen {
 public:
  PrivateScreen(int width, int height);
  ~PrivateScreen();
  PrivateScreen(const PrivateScreen&) = delete;
  PrivateScreen& operator=(const PrivateScreen&) = delete;

  bool running() const { return !display_.empty(); }

 private:
  pid_t pid_ = -1;
  std::string display_;
  std::string previous_;
};

// Openbox, started on the test's display; the constructor returns once it manages windows.
// Start it before the first GTK call of the test process, so GTK sees a window manager from
// the start.
class WindowManager {
 public:
  WindowManager();
  ~WindowManager();
  WindowManager(const WindowManager&) = delete;
  WindowManager& operator=(const WindowManager&) = delete;

  bool running() const { return ready_; }

 private:
  GPid pid_ = 0;
  bool ready_ = false;
};

// Types key combinations on the display's keyboard (XTEST, through xdotool), to whichever
// window has the focus, as a user would: "ctrl+z", "ctrl+shift+z", "x". Returns whether
// xdotool ran and succeeded.
bool pressKeys(const std::vector<std::string>& combinations);

// Moves the window that has the focus to x, y on the screen, as a user's drag does.
bool moveActiveWindow(int x, int y);

// Waits until a window of the given class (the program's is "app.marlwick.studio") has the
// focus, whichever process shows it.
bool waitForActiveWindowOfClass(const std::string& windowClass);

}  // namespace mw::test
