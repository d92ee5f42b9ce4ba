/*
 * Starts the desktop pieces a test runs against: an Xvfb display whose number Xvfb picks itself
 * and which becomes DISPLAY while the object lives, openbox on that display with a start-up
 * command that tells the constructor it has taken over, and xdotool calls that read the focus,
 * move the focused window and type keys. Each started process is stopped with SIGTERM and reaped
 * in its object's destructor. The xdotool helpers run synchronously or poll, so callers block
 * until an answer or a deadline.
 */
#include "window_manager.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "desktop_display.h"
#include "desktop_support.h"

namespace mw::test {

namespace {

using namespace std::chrono_literals;

// Runs xdotool and returns its standard output ("" when it fails).
std::string xdotool(std::vector<const gchar*> arguments) {
  // "xdotool" becomes argv[0] and the trailing nullptr ends the array as g_spawn_sync needs; the
  // program is found on PATH.
  arguments.insert(arguments.begin(), "xdotool");
  arguments.push_back(nullptr);
  gchar* out = nullptr;
  gint status = -1;
  if (!g_spawn_sync(nullptr, const_cast<gchar**>(arguments.data()), nullptr,
                    static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_STDERR_TO_DEV_NULL),
                    nullptr, nullptr, &out, nullptr, &status, nullptr))
    return "";
  std::string text = out ? out : "";
  g_free(out);
  // A nonzero exit gives "" even when output was captured, so callers can treat an empty result as
  // failure.
  return g_spawn_check_wait_status(status, nullptr) ? text : "";
}

}  // namespace

PrivateScreen::PrivateScreen(int width, int height) {
  const char* current = g_getenv("DISPLAY");
  // Kept for the destructor to put back; an unset DISPLAY comes back as an empty value.
  previous_ = current ? current : "";
  // Xvfb picks a free display number and writes it to the descriptor it is given.
  int pipeFds[2];
  // Without a pipe no Xvfb is started and running() stays false.
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) return;
  const std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(pipeFds[1], 3);  // dup2 clears close-on-exec on the copy
    // The child's stdout and stderr go to /dev/null; 127 is its exit status when execlp cannot
    // start Xvfb.
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::dup2(null, 2);
    ::execlp("Xvfb", "Xvfb", "-displayfd", "3", "-screen", "0", screen.c_str(), "-nolisten", "tcp",
             "-noreset", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(pipeFds[1]);
  std::string number;
  pollfd readable{pipeFds[0], POLLIN, 0};
  char c = 0;
  // Reads one byte at a time until a newline, end of file (the write end closes when Xvfb exits)
  // or 10 s with nothing to read; Xvfb writing "99\n" gives number "99" and display ":99".
  while (::poll(&readable, 1, 10000) > 0 && ::read(pipeFds[0], &c, 1) == 1 && c != '\n')
    number += c;
  ::close(pipeFds[0]);
  // A failed fork (pid -1) or no number leaves display_ empty, so running() is false and DISPLAY
  // is untouched.
  if (pid_ <= 0 || number.empty()) return;
  display_ = ":" + number;
  g_setenv("DISPLAY", display_.c_str(), TRUE);
}

PrivateScreen::~PrivateScreen() {
  // Xvfb is reaped before DISPLAY is put back.
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  // DISPLAY is restored only when this object set it.
  if (!display_.empty()) g_setenv("DISPLAY", previous_.c_str(), TRUE);
}

WindowManager::WindowManager() {
  // A Wayland compositor manages its windows itself; openbox would find no X display.
  if (onWayland()) return;
  // Openbox runs the start-up command once it has taken over the display.
  const std::filesystem::path ready = desktopHome() / "window-manager-ready";
  // A marker left by an earlier run is removed first, so finding it can only mean this openbox has
  // started.
  std::filesystem::remove(ready);
  const std::string startup = "touch '" + ready.string() + "'";
  const gchar* argv[] = {"openbox", "--sm-disable", "--startup", startup.c_str(), nullptr};
  GError* error = nullptr;
  // Not reaping the child keeps the pid valid for the destructor's kill and waitpid.
  if (!g_spawn_async(
          nullptr, const_cast<gchar**>(argv), nullptr,
          static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD |
                                   G_SPAWN_STDOUT_TO_DEV_NULL | G_SPAWN_STDERR_TO_DEV_NULL),
          nullptr, nullptr, &pid_, &error)) {
    g_clear_error(&error);
    // A zero pid makes the destructor do nothing, and ready_ stays false.
    pid_ = 0;
    return;
  }
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  // Polls every 20 ms for up to 10 s; openbox keeps running even when the marker never appears.
  while (!std::filesystem::exists(ready) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(20ms);
  ready_ = std::filesystem::exists(ready);
}

WindowManager::~WindowManager() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  g_spawn_close_pid(pid_);
}

bool waitForActiveWindowOfClass(const std::string& windowClass) {
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < deadline) {
    const std::string active = xdotool({"getactivewindow"});
    const std::string windows =
        xdotool({"search", "--onlyvisible", "--class", windowClass.c_str()});
    // xdotool prints one window id per line; prefixing a newline to both sides matches only a
    // whole id at a line start, so an active 123 does not match a listed 4123.
    if (!active.empty() && ("\n" + windows).find("\n" + active) != std::string::npos) return true;
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

bool moveActiveWindow(int x, int y) {
  const std::string left = std::to_string(x);
  const std::string top = std::to_string(y);
  // The last getactivewindow makes xdotool print an id, so a non-empty result, which xdotool()
  // gives only on exit 0, counts as success.
  return !xdotool({"getactivewindow", "windowmove", left.c_str(), top.c_str(), "getactivewindow"})
              .empty();
}

bool pressKeys(const std::vector<std::string>& combinations) {
  // 50 ms between keystrokes; each combination is one argument to key.
  std::vector<const gchar*> argv = {"xdotool", "key", "--delay", "50"};
  for (const auto& c : combinations) argv.push_back(c.c_str());
  argv.push_back(nullptr);
  gint status = -1;
  GError* error = nullptr;
  // The keys go out while this waits; the program sees them when its main loop runs next.
  const bool ran =
      g_spawn_sync(nullptr, const_cast<gchar**>(argv.data()), nullptr,
                   static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_STDOUT_TO_DEV_NULL),
                   nullptr, nullptr, nullptr, nullptr, &status, &error);
  g_clear_error(&error);
  // True only when the spawn worked and xdotool exited with status 0.
  return ran && g_spawn_check_wait_status(status, nullptr);
}

}  // namespace mw::test
