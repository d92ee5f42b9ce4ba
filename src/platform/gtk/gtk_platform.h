#pragma once

#include <gtk/gtk.h>

#include <memory>
#include <string>

#include "platform/platform.h"

namespace mw::gtk {

// Takes GTK's own command-line options (--display=DISPLAY and the others GTK knows) out of
// argc/argv, as GTK will use them, without opening a display. Returns false, with a message
// in `error`, when one of them is malformed (--display with no display named).
bool takeToolkitOptions(int& argc, char**& argv, std::string& error);

// Builds every platform service of the GTK front end for the running program.
class GtkPlatform {
 public:
  GtkPlatform(int argc, char** argv);
  ~GtkPlatform();
  platform::Platform& platform();
  GtkApplication* gtkApplication();

 private:
  struct Parts;
  std::unique_ptr<Parts> parts_;
};

}  // namespace mw::gtk
