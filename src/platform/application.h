#pragma once

#include <string>

#include "platform/menu.h"
#include "platform/view.h"

namespace mw::platform {

// What the application object tells its delegate (the controller).
class ApplicationDelegate {
 public:
  virtual ~ApplicationDelegate() = default;
  virtual void applicationDidFinishLaunching() = 0;
  virtual bool applicationShouldTerminateAfterLastWindowClosed() = 0;
  virtual void applicationDidBecomeActive() = 0;
  virtual bool applicationShouldHandleReopen(bool hasVisibleWindows) = 0;
  // The application is ending, by its Quit command or a request from the session: the event
  // loop has stopped, and what could not be written during the run is written now.
  virtual void applicationWillTerminate() {}
  // The computer woke from sleep.
  virtual void systemDidWake() {}
  // A network became available after none was.
  virtual void networkDidBecomeAvailable() {}
};

struct AboutPanel {
  std::string applicationName;
  std::string credits;  // lines separated by '\n', shown small and in the secondary text colour
};

class Application {
 public:
  virtual ~Application() = default;

  // The delegate is referred to weakly: whoever made it keeps it alive.
  virtual void setDelegate(ApplicationDelegate* delegate) = 0;
  virtual void setActivationPolicyRegular() = 0;
  // Runs the main event loop until terminate(); returns the process exit status.
  virtual int run() = 0;
  virtual void terminate() = 0;

  virtual void activateIgnoringOtherApps() = 0;
  virtual bool isActive() const = 0;

  // Names the window that shows the program's content, as soon as it is made: the window the
  // reopen brings back, the menu's window commands act on and dialogs stand on. Its content
  // view's first subview is the main web view. The window stays the main one until it goes.
  virtual void setMainWindow(Window* window) = 0;

  virtual void setMainMenu(const MenuBar& menu, MenuTarget& target) = 0;
  virtual void showAboutPanel(const AboutPanel& panel) = 0;

  // Asks for permission to show alerts, play sounds and set the badge; the answer is not
  // reported back.
  virtual void requestNotificationPermission() = 0;
};

}  // namespace mw::platform
