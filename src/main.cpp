#include <memory>

#include "app/app_delegate.h"
#include "app/program_values.h"
#include "platform/gtk/gtk_platform.h"

int main(int argc, char** argv) {
  // The program-wide values first, then the platform and the one controller; the event loop
  // runs until the application is told to terminate.
  mw::ProgramValues values;
  mw::gtk::GtkPlatform gtk(argc, argv);
  mw::platform::Platform& platform = gtk.platform();
  auto delegate = std::make_shared<mw::AppDelegate>(platform, values);
  platform.application.setDelegate(delegate.get());
  platform.application.setActivationPolicyRegular();
  const int status = platform.application.run();
  platform.application.setDelegate(nullptr);
  return status;
}
