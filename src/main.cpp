#include <cstdio>
#include <memory>
#include <string>

#include "app/app_delegate.h"
#include "common/program_values.h"
#include "intro/intro_sound.h"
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

// What the command line asks for.
enum class Request { Run, Help, Version, Refused };

// The program's own options, after GTK's own have been taken out. Anything else (an option
// it does not know, or an argument, which it takes none of) is refused, with `refused`
// naming it.
Request readCommandLine(int argc, char** argv, std::string& refused) {
  Request request = Request::Run;
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    if (argument == "--help" || argument == "-h") {
      if (request == Request::Run) request = Request::Help;
    } else if (argument == "--version") {
      if (request == Request::Run) request = Request::Version;
    } else if (argument != mw::IntroSound::ensembleFlag) {
      refused = argument;
      return Request::Refused;
    }
  }
  return request;
}

// The conventional exit status of a command used the wrong way (sysexits' EX_USAGE).
constexpr int kUsageError = 64;

}  // namespace

int main(int argc, char** argv) {
  // Read before GTK starts, so that --help and --version work without a display and touch
  // neither the session bus nor the network.
  std::string refused;
  if (!mw::gtk::takeToolkitOptions(argc, argv, refused)) {
    std::fprintf(stderr, "marlwick-studio: %s\n\n%s", refused.c_str(), kUsage);
    return kUsageError;
  }
  switch (readCommandLine(argc, argv, refused)) {
    case Request::Refused:
      std::fprintf(stderr, "marlwick-studio: unknown option or argument '%s'\n\n%s",
                   refused.c_str(), kUsage);
      return kUsageError;
    case Request::Help:
      std::fputs(kUsage, stdout);
      return std::fflush(stdout) == 0 ? 0 : 1;
    case Request::Version:
      std::printf("marlwick-studio %s\n", MW_VERSION);
      return std::fflush(stdout) == 0 ? 0 : 1;
    case Request::Run:
      break;
  }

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
