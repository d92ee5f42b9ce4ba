#pragma once

#include <gtk/gtk.h>

#include <memory>

#include "platform/platform.h"

namespace mw::gtk {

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
