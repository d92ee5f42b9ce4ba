// The built program at its end and at its start, as a user's desktop and session meet them:
// ended by a signal right after the window moved, quit after its settings folder was full,
// and started with XDG folders that are not absolute. Each run is the real executable, a
// child of the test, with a real window manager on the test's private display.

#include <fcntl.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <linux/magic.h>
#include <signal.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "dbus_test_peer.h"
#include "desktop_display.h"
#include "desktop_support.h"
#include "platform/glib/keyfile_defaults.h"
#include "platform/posix/xdg_folders.h"
#include "program_harness.h"
#include "window_manager.h"

namespace mw {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using test::desktopHome;
using test::spinFor;
using test::spinUntil;

constexpr const char* kWindowClass = "app.marlwick.studio";
constexpr const char* kIntroOff = "[Defaults]\nshowIntro=false\n";

fs::path settingsFolder() { return desktopHome() / ".config/marlwick-studio"; }

// The saved frame's line in a settings file's text, or "" when there is none.
std::string frameIn(const std::string& settings) {
  const auto at = settings.find("MarlwickStudioMain=");
  return at == std::string::npos ? std::string()
                                 : settings.substr(at, settings.find('\n', at) - at);
}

std::string programLog() { return test::readFile(desktopHome() / "program.log").value_or(""); }

std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

bool exitedNormally(const test::ChildProgram& program) {
  const auto status = program.waitStatus();
  return status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
}

// Runs a menu command of the running program as its menu does, through the actions the
// application exports on the session bus. The reply is not waited for: a command that
// shows a modal dialog answers only once the dialog is closed.
bool activateMenuAction(const std::string& action) {
  g_autoptr(GDBusConnection) bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) return false;
  g_dbus_connection_call(bus, kWindowClass, "/app/marlwick/studio", "org.gtk.Actions", "Activate",
                         g_variant_new("(s@av@a{sv})", action.c_str(),
                                       g_variant_new_array(G_VARIANT_TYPE_VARIANT, nullptr, 0),
                                       g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0)),
                         nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
  return g_dbus_connection_flush_sync(bus, nullptr, nullptr) != FALSE;
}

// How many windows of the program are on screen (the main window, and a dialog over it).
int visibleProgramWindows() {
  const gchar* argv[] = {"xdotool", "search", "--onlyvisible", "--class", kWindowClass, nullptr};
  g_autofree gchar* out = nullptr;
  if (!g_spawn_sync(nullptr, const_cast<gchar**>(argv), nullptr,
                    static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_STDERR_TO_DEV_NULL),
                    nullptr, nullptr, &out, nullptr, nullptr, nullptr))
    return -1;
  return static_cast<int>(occurrences(out ? out : "", "\n"));
}

// A file read through a folder descriptor: the folder may lie in a mount namespace that
// only the descriptor still reaches.
std::string readAt(int folder, const char* name) {
  const int fd = ::openat(folder, name, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "<none>";
  std::string text;
  char buffer[4096];
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;)
    text.append(buffer, static_cast<std::size_t>(n));
  ::close(fd);
  return text;
}

// The processes started by `pid`, and theirs, as far down as they go.
std::vector<pid_t> descendantsOf(pid_t pid) {
  std::vector<pid_t> found{pid};
  for (std::size_t i = 0; i < found.size(); ++i) {
    for (const auto& entry : fs::directory_iterator("/proc")) {
      const std::string name = entry.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      const std::string stat = test::readFile(entry.path() / "stat").value_or("");
      // "pid (command) state ppid ...": the command may hold spaces and parentheses.
      const auto close = stat.rfind(')');
      if (close == std::string::npos) continue;
      const int parent = std::atoi(stat.c_str() + close + 4);
      if (parent == found[i]) found.push_back(static_cast<pid_t>(std::stoi(name)));
    }
  }
  found.erase(found.begin());
  return found;
}

class ProgramEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    MW_NEEDS_X11("moves the window and types its keys through openbox and xdotool");
    test::resetProgramState();
    ASSERT_TRUE(windowManager_.running()) << "openbox did not start";
  }

  test::WindowManager windowManager_;
};

// A request to end the program by signal, 0.1 s after the user moved the window (before
// the frame's own save is due): the program ends as its Quit command ends it, with status
// 0, and the frame it had last is the one kept.
TEST_F(ProgramEnd, ASignalEndsTheProgramAsQuitDoesAndKeepsTheFrameJustMoved) {
  const fs::path settings = settingsFolder() / "defaults.conf";
  fs::create_directories(settingsFolder());
  std::ofstream(settings) << kIntroOff;
  const int signals[] = {SIGTERM, SIGINT, SIGHUP};
  for (std::size_t i = 0; i < std::size(signals); ++i) {
    SCOPED_TRACE(strsignal(signals[i]));
    test::ChildProgram program;
    ASSERT_TRUE(program.running());
    ASSERT_TRUE(test::waitForActiveWindowOfClass(kWindowClass)) << programLog();
    std::string before;
    ASSERT_TRUE(spinUntil(
        [&] { return !(before = frameIn(test::readFile(settings).value_or(""))).empty(); }));
    spinFor(1s);  // the first page has loaded and the frame has settled
    before = frameIn(test::readFile(settings).value_or(""));

    const int offset = 40 * static_cast<int>(i + 1);
    ASSERT_TRUE(test::moveActiveWindow(offset, offset));
    spinFor(100ms);
    ASSERT_TRUE(program.signal(signals[i]));
    ASSERT_TRUE(spinUntil([&] { return !program.alive(); }, 15s));

    EXPECT_TRUE(exitedNormally(program)) << programLog();
    const std::string after = frameIn(test::readFile(settings).value_or(""));
    EXPECT_NE(after, "");
    EXPECT_NE(after, before) << "the moved frame was not saved";
  }
}

// A signal while a modal dialog is up (the confirmation of "Stop Studio Service and Quit…"):
// the dialog is answered as closed, which stops nothing, and the program ends as at Quit.
TEST_F(ProgramEnd, ASignalWhileADialogIsUpStillEndsTheProgram) {
  fs::create_directories(settingsFolder());
  std::ofstream(settingsFolder() / "defaults.conf") << kIntroOff;
  test::ChildProgram program;
  ASSERT_TRUE(program.running());
  ASSERT_TRUE(test::waitForActiveWindowOfClass(kWindowClass)) << programLog();
  ASSERT_EQ(visibleProgramWindows(), 1);

  ASSERT_TRUE(activateMenuAction("quitAndStop"));
  ASSERT_TRUE(spinUntil([&] { return visibleProgramWindows() == 2; })) << "no dialog came up";
  ASSERT_TRUE(program.signal(SIGTERM));
  ASSERT_TRUE(spinUntil([&] { return !program.alive(); }, 15s)) << "the dialog held the program up";
  EXPECT_TRUE(exitedNormally(program)) << programLog();
}

// The settings folder is full from the start (a 16 KB tmpfs of the program's own): the menu
// toggles take effect but cannot be written, the user is told once, and once space has come
// back an ordinary quit (Ctrl+Q) writes them and the window's frame.
TEST_F(ProgramEnd, SettingsThatCouldNotBeSavedAreWrittenAtQuitOnceThereIsRoom) {
  if (std::system("unshare -m true 2> /dev/null") != 0)
    GTEST_SKIP() << "a full settings folder needs a mount namespace (unshare -m) to mount it in";
  fs::create_directories(settingsFolder());
  test::FakeNotificationServer notifications;

  // The program starts in a mount namespace of its own, where a full tmpfs lies over its
  // settings folder, holding the settings that turn the intro off. The tmpfs is the user's
  // alone, as the program makes the folder: one every user could change (a tmpfs's default
  // mode) would not be used at all.
  test::ChildProgramOptions options;
  options.wrapper = {"/usr/bin/unshare",
                     "-m",
                     "--",
                     "/bin/sh",
                     "-c",
                     "set -e; mount -t tmpfs -o size=16k,mode=0700 tmpfs \"$1\"; "
                     "printf '[Defaults]\\nshowIntro=false\\n' > \"$1/defaults.conf\"; "
                     "dd if=/dev/zero of=\"$1/.filler\" bs=4096 2> /dev/null || true; "
                     "shift; exec \"$@\"",
                     "sh",
                     settingsFolder().string()};
  test::ChildProgram program(options);
  ASSERT_TRUE(program.running());
  ASSERT_TRUE(test::waitForActiveWindowOfClass(kWindowClass)) << programLog();

  // The folder as the program sees it, held open: it stays readable after the program, and
  // its mount namespace with it, has gone.
  const std::string seen =
      "/proc/" + std::to_string(program.pid()) + "/root" + settingsFolder().string();
  const int folder = ::open(seen.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(folder, 0) << seen;
  struct statfs disk {};
  ASSERT_EQ(::fstatfs(folder, &disk), 0);
  ASSERT_EQ(disk.f_type, TMPFS_MAGIC) << "not the program's own small disk";

  ASSERT_TRUE(activateMenuAction("toggleIntro"));
  ASSERT_TRUE(activateMenuAction("toggleIntroSound"));
  ASSERT_TRUE(test::moveActiveWindow(60, 50));
  ASSERT_TRUE(spinUntil([&] { return !notifications.calls().empty(); }))
      << "no notice that the settings were not saved\n"
      << programLog();
  spinFor(1s);  // the moved frame's save has failed too
  EXPECT_EQ(readAt(folder, "defaults.conf"), kIntroOff);
  ASSERT_EQ(notifications.calls().size(), 1u);
  EXPECT_EQ(notifications.calls()[0].body, glib::KeyFileDefaults::saveFailedNotice);
  EXPECT_EQ(occurrences(programLog(), "settings not saved"), 1u) << programLog();

  // Space comes back; nothing else is changed before the quit.
  ASSERT_EQ(::unlinkat(folder, ".filler", 0), 0);
  ASSERT_TRUE(test::pressKeys({"ctrl+q"}));
  ASSERT_TRUE(spinUntil([&] { return !program.alive(); }, 15s));
  EXPECT_TRUE(exitedNormally(program)) << programLog();

  const std::string written = readAt(folder, "defaults.conf");
  ::close(folder);
  EXPECT_NE(written.find("showIntro=true"), std::string::npos) << written;
  EXPECT_NE(written.find("introSound=false"), std::string::npos) << written;
  EXPECT_NE(frameIn(written), "") << written;
}

// Started from a folder of its own with every XDG folder variable relative: the program
// uses the default folders under the home folder, leaves the starting folder as it was,
// and hands no relative value to the processes it starts.
TEST_F(ProgramEnd, RelativeXdgFoldersAreIgnored) {
  fs::create_directories(settingsFolder());
  std::ofstream(settingsFolder() / "defaults.conf") << kIntroOff;
  const fs::path start = desktopHome() / "started-here";
  fs::create_directories(start);

  test::ChildProgramOptions options;
  options.workingDirectory = start;
  options.environment = {{"XDG_CONFIG_HOME", "config"},
                         {"XDG_DATA_HOME", "data"},
                         {"XDG_CACHE_HOME", "./cache"},
                         {"XDG_STATE_HOME", "state"},
                         {"XDG_DATA_DIRS", "share:/usr/local/share:/usr/share"},
                         {"XDG_CONFIG_DIRS", "etc/xdg"}};
  test::ChildProgram program(options);
  ASSERT_TRUE(program.running());
  ASSERT_TRUE(test::waitForActiveWindowOfClass(kWindowClass)) << programLog();

  // The settings of the home folder were read (the intro is off, so no intro page is up)
  // and the frame is written there; the engine keeps its data there too.
  ASSERT_TRUE(spinUntil([&] {
    return frameIn(test::readFile(settingsFolder() / "defaults.conf").value_or("")) != "";
  }));
  EXPECT_TRUE(fs::is_directory(desktopHome() / ".local/share/marlwick-studio"));

  // Every process the program started got the corrected environment.
  std::vector<std::string> checked;
  for (pid_t child : descendantsOf(program.pid())) {
    const auto environment =
        test::readFile("/proc/" + std::to_string(child) + "/environ").value_or("");
    if (environment.empty()) continue;
    const std::string command =
        test::readFile("/proc/" + std::to_string(child) + "/comm").value_or("?");
    checked.push_back(command);
    // Each XDG folder variable the process has holds absolute paths only.
    std::istringstream entries(environment);
    for (std::string entry; std::getline(entries, entry, '\0');) {
      if (entry.rfind("XDG_", 0) != 0 || entry.rfind("XDG_SESSION", 0) == 0) continue;
      std::istringstream paths(entry.substr(entry.find('=') + 1));
      for (std::string path; std::getline(paths, path, ':');)
        EXPECT_TRUE(path.empty() || path[0] == '/') << command << ": " << entry;
    }
  }
  EXPECT_FALSE(checked.empty()) << "the program started no process to look at";

  ASSERT_TRUE(program.signal(SIGTERM));
  ASSERT_TRUE(spinUntil([&] { return !program.alive(); }, 15s));
  EXPECT_TRUE(fs::is_empty(start)) << "the program wrote into the folder it was started from";
}

TEST(XdgFolders, RelativeValuesAndListEntriesAreDropped) {
  struct Case {
    std::string value;
    bool list;
    std::optional<std::string> kept;
  };
  const Case cases[] = {
      {"/home/u/.config", false, "/home/u/.config"},
      {"config", false, std::nullopt},
      {"./config", false, std::nullopt},
      {"~/.config", false, std::nullopt},
      {"", false, ""},
      {"/usr/local/share:/usr/share", true, "/usr/local/share:/usr/share"},
      {"share:/usr/share", true, "/usr/share"},
      {"/usr/share:share:", true, "/usr/share"},
      {"share:etc", true, std::nullopt},
      {"", true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value + (c.list ? " (list)" : ""));
    EXPECT_EQ(posix::validXdgValue(c.value, c.list), c.kept);
  }
}

}  // namespace
}  // namespace mw
