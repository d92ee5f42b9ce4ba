// What assistive technologies (a screen reader, switch access) see of the program, read
// through AT-SPI as they read it: every control of the program's own pages and of its chrome
// has a name and a role, the connect page comes up with the keyboard in its field, and the
// dialogs opened from the keyboard take the keyboard. The session runs no accessibility bus
// of its own (and tells programs to leave it alone), so each test starts one for itself, and
// lets the program join it.

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "desktop_display.h"
#include "desktop_support.h"
#include "program_harness.h"
#include "server/suite_server.h"
#include "window_manager.h"
#include "window_on_a_desktop.h"

namespace mw {
namespace {

using namespace std::chrono_literals;
using test::spinUntil;

// The accessibility bus of a desktop session: at-spi-bus-launcher, which owns org.a11y.Bus on
// the session bus (where programs ask for the bus's address) and starts the bus and, through
// it, the registry. Stopped with the object; the bus and the registry end with it.
class AccessibilityBus {
 public:
  AccessibilityBus() {
    const gchar* argv[] = {"/usr/libexec/at-spi-bus-launcher", "--launch-immediately", nullptr};
    GError* error = nullptr;
    if (!g_spawn_async(nullptr, const_cast<gchar**>(argv), nullptr, G_SPAWN_DO_NOT_REAP_CHILD,
                       nullptr, nullptr, &pid_, &error)) {
      ADD_FAILURE() << "at-spi-bus-launcher did not start: " << error->message;
      g_error_free(error);
      return;
    }
    // Ready once it answers for the bus's address.
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    ready_ = bus && spinUntil(
                        [&] {
                          GVariant* address = g_dbus_connection_call_sync(
                              bus, "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress",
                              nullptr, G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, 1000,
                              nullptr, nullptr);
                          if (!address) return false;
                          g_variant_unref(address);
                          return true;
                        },
                        20s);
    if (bus) g_object_unref(bus);
  }
  ~AccessibilityBus() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    for (int i = 0; i < 100 && ::waitpid(pid_, &status, WNOHANG) == 0; ++i) g_usleep(50000);
    if (::waitpid(pid_, &status, WNOHANG) == 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
    }
  }
  AccessibilityBus(const AccessibilityBus&) = delete;
  AccessibilityBus& operator=(const AccessibilityBus&) = delete;

  bool ready() const { return ready_; }

 private:
  GPid pid_ = 0;
  bool ready_ = false;
};

// The roles of what a user operates. Each of them needs a name to be told apart.
const std::set<std::string> kControlRoles = {
    "push button",   "toggle button", "check box",       "radio button",   "entry",
    "password text", "combo box",     "spin button",     "slider",         "link",
    "menu",          "menu item",     "check menu item", "radio menu item"};

// One object of the program's accessible tree.
struct AccessibleObject {
  int depth = 0;
  std::string role;
  std::string name;
  std::string description;
  bool focused = false;
  bool showing = false;
  // The top-level window it belongs to (the program's window is a "frame", a dialog a
  // "dialog" or an "alert"), by its role and name.
  std::string windowRole;
  std::string windowName;

  bool isControl() const { return kControlRoles.count(role) > 0; }
  std::string describe() const { return "[" + role + "] '" + name + "'"; }
};

using Tree = std::vector<AccessibleObject>;

std::string print(const Tree& tree) {
  std::ostringstream out;
  for (const auto& a : tree)
    out << std::string(2 * a.depth, ' ') << a.describe() << (a.focused ? " focused" : "") << "\n";
  return out.str();
}

// The program's tree as the script under tests/desktop reads it through AT-SPI, or nothing
// while the program has not joined the bus. The main loop runs meanwhile: a program in this
// process answers the script from it.
std::optional<Tree> readTree(pid_t pid) {
  const std::string script = std::string(MW_SOURCE_DIR) + "/tests/desktop/accessible_tree.py";
  const std::string process = std::to_string(pid);
  // Debian's own interpreter, which has the AT-SPI bindings (python3-pyatspi).
  const gchar* argv[] = {"/usr/bin/python3", script.c_str(), process.c_str(), nullptr};
  GError* error = nullptr;
  GSubprocess* child = g_subprocess_newv(
      argv, GSubprocessFlags(G_SUBPROCESS_FLAGS_STDOUT_PIPE | G_SUBPROCESS_FLAGS_STDERR_PIPE),
      &error);
  if (!child) {
    ADD_FAILURE() << error->message;
    g_error_free(error);
    return std::nullopt;
  }
  struct Result {
    bool done = false;
    std::string out, err;
  } result;
  g_subprocess_communicate_utf8_async(
      child, nullptr, nullptr,
      +[](GObject* source, GAsyncResult* res, gpointer data) {
        auto* r = static_cast<Result*>(data);
        gchar* out = nullptr;
        gchar* err = nullptr;
        g_subprocess_communicate_utf8_finish(G_SUBPROCESS(source), res, &out, &err, nullptr);
        r->out = out ? out : "";
        r->err = err ? err : "";
        g_free(out);
        g_free(err);
        r->done = true;
      },
      &result);
  if (!spinUntil([&] { return result.done; }, 60s)) {
    g_subprocess_force_exit(child);
    spinUntil([&] { return result.done; }, 5s);
  }
  const bool succeeded =
      result.done && g_subprocess_get_if_exited(child) && g_subprocess_get_exit_status(child) == 0;
  g_object_unref(child);
  if (!succeeded) {
    ADD_FAILURE() << "the AT-SPI script failed: " << result.err;
    return std::nullopt;
  }
  const auto json = nlohmann::json::parse(result.out, nullptr, false);
  if (json.is_discarded() || !json.value("found", false)) return std::nullopt;
  Tree tree;
  // The top-level window the objects read so far stand in.
  std::string windowRole, windowName;
  for (const auto& n : json["nodes"]) {
    AccessibleObject a{n["depth"],       n["role"],    n["name"],
                       n["description"], n["focused"], n["showing"]};
    if (a.depth == 1) {
      windowRole = a.role;
      windowName = a.name;
    }
    if (a.depth >= 1) {
      a.windowRole = windowRole;
      a.windowName = windowName;
    }
    tree.push_back(a);
  }
  return tree;
}

// Reads the tree again and again until `holds` is true of it (or the time is up); returns
// the last reading.
Tree treeWhen(pid_t pid, const std::function<bool(const Tree&)>& holds,
              std::chrono::seconds timeout = 60s) {
  Tree last;
  spinUntil(
      [&] {
        if (auto tree = readTree(pid)) last = *tree;
        if (holds(last)) return true;
        test::spinFor(300ms);
        return false;
      },
      timeout);
  return last;
}

// The objects that stand under the first one matching `found`, that one first.
Tree subtree(const Tree& tree, const std::function<bool(const AccessibleObject&)>& found) {
  Tree out;
  for (std::size_t i = 0; i < tree.size(); ++i) {
    if (!found(tree[i])) continue;
    out.push_back(tree[i]);
    for (std::size_t j = i + 1; j < tree.size() && tree[j].depth > tree[i].depth; ++j)
      out.push_back(tree[j]);
    break;
  }
  return out;
}

Tree documentOf(const Tree& tree) {
  return subtree(tree, [](const AccessibleObject& a) { return a.role == "document web"; });
}

// The controls, as (role, name).
std::vector<std::pair<std::string, std::string>> controls(const Tree& tree) {
  std::vector<std::pair<std::string, std::string>> found;
  for (const auto& a : tree)
    if (a.isControl()) found.emplace_back(a.role, a.name);
  return found;
}

// The controls that hold the keyboard focus in the windows of `windowRole`.
std::vector<std::string> focusedControls(const Tree& tree, const std::string& windowRole) {
  std::vector<std::string> found;
  for (const auto& a : tree)
    if (a.focused && a.isControl() && a.windowRole == windowRole) found.push_back(a.describe());
  return found;
}

bool hasWindow(const Tree& tree, const std::string& role, const std::string& name = "") {
  return std::any_of(tree.begin(), tree.end(), [&](const AccessibleObject& a) {
    return a.depth == 1 && a.role == role && (name.empty() || a.name == name);
  });
}

constexpr const char* kFieldName = "Name or address of the Studio computer";

bool showsConnectPage(const Tree& tree) {
  const auto field = std::make_pair(std::string("entry"), std::string(kFieldName));
  const auto found = controls(documentOf(tree));
  return std::find(found.begin(), found.end(), field) != found.end();
}

// The program itself, with its own accessibility bridge on: the session switches it off for
// every other program it runs.
test::ChildProgramOptions accessibleProgram() {
  return {.environment = {{"NO_AT_BRIDGE", std::nullopt}}};
}

class AccessibilityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::resetProgramState();
    test::turnTheIntroOff();
    ASSERT_TRUE(bus_.ready()) << "the accessibility bus did not start";
  }

  AccessibilityBus bus_;
};
using AccessibleConnectPage = AccessibilityTest;
using AccessibleKeyboard = AccessibilityTest;

// Nothing answers on this computer and no host is known: the connect page comes up. Its
// field is known by its label and has the keyboard; its buttons are known by their text;
// every control of the window has a name.
TEST_F(AccessibleConnectPage, TheFieldIsNamedAndFocusedAndTheButtonsAreNamedByTheirText) {
  test::ChildProgram program(accessibleProgram());
  ASSERT_TRUE(program.running());
  const Tree tree = treeWhen(program.pid(), showsConnectPage);
  ASSERT_TRUE(showsConnectPage(tree)) << print(tree);

  const Tree page = documentOf(tree);
  EXPECT_EQ(page.front().name, "Connect Marlwick Studio to the Marlwick computer");
  EXPECT_EQ(controls(page),
            (std::vector<std::pair<std::string, std::string>>{
                {"entry", kFieldName}, {"push button", "Connect"}, {"push button", "Try again"}}))
      << print(page);
  EXPECT_EQ(focusedControls(tree, "frame"),
            std::vector<std::string>{"[entry] '" + std::string(kFieldName) + "'"})
      << print(tree);
  // The form is named by its heading, so a screen reader entering it says what it is for.
  EXPECT_TRUE(std::any_of(page.begin(), page.end(), [](const AccessibleObject& a) {
    return a.role == "form" && a.name == "Connect Marlwick Studio to the Marlwick computer";
  })) << print(page);

  // The window's own controls (its buttons, the menus and their items) have names too.
  for (const auto& a : tree)
    if (a.isControl()) {
      EXPECT_FALSE(a.name.empty()) << "a control without a name: " << a.describe();
    }
  const auto all = controls(tree);
  for (const char* item : {"About Marlwick Studio", "Open Marlwick HQ", "Reload", "Close"})
    EXPECT_TRUE(
        std::any_of(all.begin(), all.end(),
                    [&](const auto& c) { return c.first == "menu item" && c.second == item; }))
        << item << "\n"
        << print(tree);
}

// The keyboard reaches every control of the page, and a dialog opened from the keyboard
// takes the keyboard until it is answered: Tab, Return and Escape work in it.
TEST_F(AccessibleKeyboard, TheKeyboardReachesThePagesControlsAndTheDialogs) {
  MW_NEEDS_X11("types keys through xdotool, with openbox moving the focus");
  test::WindowManager windowManager;
  ASSERT_TRUE(windowManager.running()) << "openbox did not start";
  test::ChildProgram program(accessibleProgram());
  ASSERT_TRUE(program.running());
  const pid_t pid = program.pid();
  Tree tree = treeWhen(pid, showsConnectPage);
  ASSERT_TRUE(showsConnectPage(tree)) << print(tree);
  ASSERT_TRUE(test::waitForActiveWindowOfClass("app.marlwick.studio"));

  auto focusIs = [&](const std::string& windowRole, const std::string& control) {
    tree = treeWhen(
        pid,
        [&](const Tree& t) {
          return focusedControls(t, windowRole) == std::vector<std::string>{control};
        },
        15s);
    return focusedControls(tree, windowRole) == std::vector<std::string>{control};
  };
  const std::string field = "[entry] '" + std::string(kFieldName) + "'";

  // Tab walks the page's controls and Shift+Tab walks back.
  ASSERT_TRUE(focusIs("frame", field)) << print(tree);
  ASSERT_TRUE(test::pressKeys({"Tab"}));
  EXPECT_TRUE(focusIs("frame", "[push button] 'Connect'")) << print(tree);
  ASSERT_TRUE(test::pressKeys({"Tab"}));
  EXPECT_TRUE(focusIs("frame", "[push button] 'Try again'")) << print(tree);
  ASSERT_TRUE(test::pressKeys({"shift+Tab", "shift+Tab"}));
  EXPECT_TRUE(focusIs("frame", field)) << print(tree);

  // The About panel, from the first item of the first menu: its Close button has the
  // keyboard, and Escape closes it.
  ASSERT_TRUE(test::pressKeys({"F10", "Down", "Return"}));
  EXPECT_TRUE(focusIs("dialog", "[push button] 'Close'")) << print(tree);
  EXPECT_TRUE(hasWindow(tree, "dialog", "About Marlwick Studio")) << print(tree);
  ASSERT_TRUE(test::pressKeys({"Escape"}));
  tree = treeWhen(
      pid, [](const Tree& t) { return !hasWindow(t, "dialog"); }, 15s);
  EXPECT_FALSE(hasWindow(tree, "dialog")) << "Escape left the About panel up\n" << print(tree);

  // "Stop Studio Service and Quit…", the last item of the first menu: the question has the
  // keyboard on Cancel, so Return cannot stop the service by mistake; Tab reaches the other
  // button; Escape answers Cancel.
  ASSERT_TRUE(test::pressKeys({"F10", "Up", "Return"}));
  EXPECT_TRUE(focusIs("alert", "[push button] 'Cancel'")) << print(tree);
  ASSERT_TRUE(test::pressKeys({"Tab"}));
  EXPECT_TRUE(focusIs("alert", "[push button] 'Stop and quit'")) << print(tree);
  ASSERT_TRUE(test::pressKeys({"Escape"}));
  tree = treeWhen(
      pid, [](const Tree& t) { return !hasWindow(t, "alert"); }, 15s);
  EXPECT_FALSE(hasWindow(tree, "alert")) << print(tree);
  EXPECT_TRUE(program.alive()) << "Escape stopped the service and quit";

  // Open Marlwick HQ by its shortcut, where HQ is not installed: the message that says so
  // has the keyboard on OK, and Return answers it. The page has the keyboard again after.
  ASSERT_TRUE(test::pressKeys({"ctrl+1"}));
  EXPECT_TRUE(focusIs("alert", "[push button] 'OK'")) << print(tree);
  ASSERT_TRUE(test::pressKeys({"Return"}));
  tree = treeWhen(
      pid, [](const Tree& t) { return !hasWindow(t, "alert"); }, 15s);
  EXPECT_FALSE(hasWindow(tree, "alert")) << print(tree);
  EXPECT_TRUE(focusIs("frame", field)) << print(tree);
}

// Every page of ours, shown in the real window: what a screen reader finds on it. The
// program runs in this process, with its bridge on, and answers the script from the main
// loop the test runs.
class AccessiblePages : public test::WindowOnADesktop {
 protected:
  void SetUp() override {
    WindowOnADesktop::SetUp();
    ASSERT_TRUE(bus_.ready()) << "the accessibility bus did not start";
    ::unsetenv("NO_AT_BRIDGE");
  }
  void TearDown() override { ::setenv("NO_AT_BRIDGE", "1", 1); }

  AccessibilityBus bus_;
};

TEST_F(AccessiblePages, EveryControlOfTheProgramsPagesHasANameAndARole) {
  buildWindow();
  auto& view = program_->controller().mainView();
  auto& platform = program_->platform();
  using Controls = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    const char* name;
    pages::Page page;
    std::string title;
    Controls controls;
  };
  const Case cases[] = {
      {"starting", pages::starting(), "Marlwick Studio", {}},
      {"connecting", pages::connecting(), "Connecting\u2026", {}},
      {"connect",
       SuiteServer::askPage(platform.environment, platform.bundle, "Marlwick Studio", std::nullopt),
       "Connect Marlwick Studio to the Marlwick computer",
       {{"entry", kFieldName}, {"push button", "Connect"}, {"push button", "Try again"}}},
      {"message",
       pages::message(pages::foreignListenerText(test::kStudioPort)),
       "Marlwick Studio",
       {}},
      {"message with buttons",
       pages::message("The Studio could not be loaded.",
                      {{"Try again", "retry"}, {"Choose another server\u2026", "choose"}},
                      "mwreconnect"),
       "Marlwick Studio",
       {{"push button", "Try again"}, {"push button", "Choose another server\u2026"}}},
      {"reconnecting",
       pages::reconnecting({.reason = "The Studio service is not answering (connection refused).",
                            .server = "127.0.0.1",
                            .thisComputer = true,
                            .lastTry = "10:04:05",
                            .channel = "mwreconnect"}),
       "Marlwick Studio can't reach the Studio",
       {{"push button", "Try now"}, {"push button", "Choose another server\u2026"}}},
      {"crashed",
       pages::crashed("mwreconnect"),
       "The Studio page keeps closing",
       {{"push button", "Try again"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    view.show(c.page);
    const Tree tree = treeWhen(::getpid(), [&](const Tree& t) {
      const Tree page = documentOf(t);
      return !page.empty() && page.front().name == c.title && controls(page) == c.controls;
    });
    const Tree page = documentOf(tree);
    ASSERT_FALSE(page.empty()) << print(tree);
    EXPECT_EQ(page.front().name, c.title) << print(page);
    EXPECT_EQ(controls(page), c.controls) << print(page);
  }
}

}  // namespace
}  // namespace mw
