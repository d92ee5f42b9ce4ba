#include <cstdio>
#include <cstring>
#include <memory>

#include "app/app_delegate.h"
#include "common/program_values.h"
#include "platform/gtk/gtk_platform.h"
#include "platform/posix/xdg_folders.h"

namespace {

constexpr const char* kUsage =
    "Usage: marlwick-studio [OPTION...]\n"
    "\n"
    "The desktop application of the Marlwick Studio: the Studio's web interface in a\n"
    "window of its own, with the local Studio service kept running.\n"
    "\n"
    "Options:\n"
    "  --mw-ensemble   started together with the rest of the Marlwick suite (Open All):\n"
    "                  the first intro sound of the run stays quiet\n"
    "  -h, --help      print this help and exit\n"
    "  --version       print the version and exit\n"
    "\n"
    "GTK's own options, such as --display=DISPLAY, are accepted too.\n";

// Answers --help and --version on standard output. They are handled before GTK starts, so
// they work without a display and touch neither the session bus nor the network. Returns
// true when the program has nothing more to do.
bool answeredCommandLine(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      std::fputs(kUsage, stdout);
      return true;
    }
    if (std::strcmp(argv[i], "--version") == 0) {
      std::printf("marlwick-studio %s\n", MW_VERSION);
      return true;
    }
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  if (answeredCommandLine(argc, argv)) return std::fflush(stdout) == 0 ? 0 : 1;
  // Before GLib, GTK or the web engine read the XDG folders (GLib keeps its first reading),
  // and before any thread exists: the environment is changed here, and the programs started
  // later (the engine's processes, launchctl) inherit the corrected one.
  mw::posix::ignoreRelativeXdgFolders();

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
