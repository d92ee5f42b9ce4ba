#pragma once

// Pieces for running the whole program against the demo Studio service in a desktop test:
// the program itself (in this process, or the built executable as a child), a Studio folder
// in the test's home, the demo service, its request log, and clean-up of the launch agent.

#include <gtk/gtk.h>
#include <sys/types.h>
#include <webkit2/webkit2.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/app_delegate.h"
#include "common/program_values.h"
#include "platform/gtk/gtk_platform.h"
// readFile(), which the desktop tests use alongside this harness.
#include "support/process_support.h"

namespace mw::test {

// Turns the intro off in the test home's settings, for tests that are not about it (its sound
// would also want an audio device).
void turnTheIntroOff();
// The suite's login, as another application of the suite left it in the shared file.
void shareLogin(const std::string& value);

// The port every Studio service listens on.
inline constexpr int kStudioPort = 8790;

// The controller on the real GTK front end, in this process, with the build tree's bundle.
// It launches as the platform launches it, through the application's first activation.
class InProcessProgram {
 public:
  InProcessProgram();
  ~InProcessProgram();
  InProcessProgram(const InProcessProgram&) = delete;
  InProcessProgram& operator=(const InProcessProgram&) = delete;

  void launch();
  // The menu and the window as the launch builds them, without looking for a server.
  void buildWindow();

  GtkApplication* application() const;
  // The application's window, or nullptr before it has been built.
  GtkWindow* window() const;
  // Every web view in the window, in widget order: the main view and any intro pages.
  std::vector<WebKitWebView*> webViews() const;
  // The window's main web view: the one the window was built with, the content overlay's own
  // child (an intro page lies above it, as one of the overlay's overlays).
  WebKitWebView* mainWebView() const;
  // The web engine's cookie manager, as the main view's context holds it.
  WebKitCookieManager* cookieManager() const;
  // The main view's page text (innerText of its body), as JSON text ("" when unreadable).
  std::string bodyText() const;
  std::string uri() const;

  AppDelegate& controller() { return *app_; }
  // The GTK front end's services, as the controller reaches them.
  platform::Platform& platform() { return gtk_->platform(); }

 private:
  ProgramValues values_;
  std::unique_ptr<gtk::GtkPlatform> gtk_;
  std::shared_ptr<AppDelegate> app_;
};

// Removes what an earlier program left in the test's home (state files, the Studio folder,
// the web engine's data and cookies, the user's defaults), for tests that share one process.
void resetProgramState();

// How a ChildProgram is started, beyond the test's own environment.
struct ChildProgramOptions {
  // A command put before the program's path (`unshare -m -- sh -c ...`, say); it is to
  // exec the program in its own place, so the child's pid is the program's.
  std::vector<std::string> wrapper;
  // Variables set (with a value) or removed (with none) for the program alone.
  std::vector<std::pair<std::string, std::optional<std::string>>> environment;
  // The folder it starts in; the test's own when none.
  std::optional<std::filesystem::path> workingDirectory;
};

// The built program as a child process, in the test's environment (display, session bus,
// home). Stopped with SIGTERM, then SIGKILL, when the object goes.
class ChildProgram {
 public:
  explicit ChildProgram(const ChildProgramOptions& options = {});
  ~ChildProgram();
  ChildProgram(const ChildProgram&) = delete;
  ChildProgram& operator=(const ChildProgram&) = delete;

  bool running() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  // Still alive (not exited) right now.
  bool alive();
  // Sends a signal to the program; false when it has gone.
  bool signal(int number);
  // How it ended (a wait status), once alive() has seen it end.
  std::optional<int> waitStatus() const { return ended_; }

 private:
  pid_t pid_ = -1;
  std::optional<int> ended_;
};

// A Studio folder where the program looks for one by default (~/Desktop/Marlwick/studio),
// holding a copy of the demo service, with its default interpreter
// (~/Desktop/Marlwick/bots/.venv/bin/python) standing for this machine's Python.
std::filesystem::path installStudioFolder();

// The demo service started by the test itself on 127.0.0.1:8790 (the desktop session's
// private network makes the port the test's own), from a copy in the test's home; stopped
// when the object goes. Its output goes to ~/demo-service/studio.log, so a chatty service
// never fills a pipe.
class DemoService {
 public:
  DemoService();
  ~DemoService();
  DemoService(const DemoService&) = delete;
  DemoService& operator=(const DemoService&) = delete;

  bool ready() const { return ready_; }

 private:
  pid_t pid_ = -1;
  bool ready_ = false;
};

// The demo service's request log (GET /_test/requests), or nothing while it does not answer.
std::optional<nlohmann::json> studioRequests();
// The index of the first logged request with this method and path, or nothing.
std::optional<std::size_t> firstRequest(const nlohmann::json& log, const std::string& method,
                                        const std::string& path);
// True while something answers the readiness probe on 127.0.0.1:8790.
bool studioAnswers();

// Ends whatever the launch agent left running when the test ends: the stand-in's bootout,
// then SIGKILL for a supervisor or service that is somehow still there (by the pids that
// launchctl print showed). The supervisor outlives the program by design, so every test that
// lets the program install the agent holds one of these.
class LaunchAgentCleanup {
 public:
  LaunchAgentCleanup() = default;
  ~LaunchAgentCleanup();
  LaunchAgentCleanup(const LaunchAgentCleanup&) = delete;
  LaunchAgentCleanup& operator=(const LaunchAgentCleanup&) = delete;
};

// The launchd stand-in beside the built program; returns its exit status (-1 if it did not run).
int runLaunchctl(const std::vector<std::string>& arguments);

// Answers the next application-modal message dialog from inside its own modal loop (a test
// cannot, since it is suspended in that loop while the dialog runs): records its text and
// button labels, then responds with `response`.
class DialogAnswerer {
 public:
  explicit DialogAnswerer(int response);
  ~DialogAnswerer();
  DialogAnswerer(const DialogAnswerer&) = delete;
  DialogAnswerer& operator=(const DialogAnswerer&) = delete;

  // A button as the dialog shows it.
  struct ShownButton {
    std::string label;
    bool destructive = false;  // styled as an action that destroys something
    bool suggested = false;    // styled as the suggested action
    bool byDefault = false;    // the one Return presses
  };

  bool answered() const { return answered_; }
  const std::string& text() const { return text_; }
  const std::string& secondaryText() const { return secondaryText_; }
  const std::string& title() const { return title_; }
  // The labels in the alert's own numbering (the first one answers 1000).
  const std::vector<std::string>& buttons() const { return buttons_; }
  // The buttons as they stand on screen, left to right.
  const std::vector<ShownButton>& shownButtons() const { return shown_; }
  bool wasModal() const { return modal_; }
  GtkWindow* parent() const { return parent_; }
  // The dialog's frame and its parent's, in screen coordinates, as they were on screen.
  const GdkRectangle& frame() const { return frame_; }
  const GdkRectangle& parentFrame() const { return parentFrame_; }

 private:
  static gboolean poll(gpointer self);

  int response_;
  guint source_ = 0;
  int pollsShown_ = 0;  // how often the dialog was found on screen but had no focus
  bool answered_ = false;
  bool modal_ = false;
  GtkWindow* parent_ = nullptr;
  std::string text_;
  std::string secondaryText_;
  std::string title_;
  std::vector<std::string> buttons_;
  std::vector<ShownButton> shown_;
  GdkRectangle frame_{};
  GdkRectangle parentFrame_{};
};

// Whether `inner`'s centre lies within `tolerance` pixels of `outer`'s, either way.
bool centredOn(const GdkRectangle& inner, const GdkRectangle& outer, int tolerance);

// A file's permission bits (as 0600), or 0 when it does not exist.
unsigned permissionsOf(const std::filesystem::path& path);

}  // namespace mw::test
