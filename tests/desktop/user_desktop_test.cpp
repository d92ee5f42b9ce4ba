// The program as a user meets it on a real desktop: a window manager that moves the focus
// (openbox), a keyboard (XTEST), the engine's dialogs, a notification server and installed
// applications. Each test runs the real GTK front end and WebKitGTK in this process.

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "dbus_test_peer.h"
#include "desktop_display.h"
#include "desktop_support.h"
#include "platform/gtk/gtk_backend.h"
#include "program_harness.h"
#include "support/loopback_server.h"
#include "window_manager.h"

namespace mw {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using test::desktopHome;
using test::evaluate;
using test::pressKeys;
using test::spinFor;
using test::spinUntil;

void showIntroAtLaunch(bool on) {
  const fs::path folder = desktopHome() / ".config/marlwick-studio";
  fs::create_directories(folder);
  std::ofstream(folder / "defaults.conf")
      << "[Defaults]\nshowIntro=" << (on ? "true" : "false") << "\n";
}

// A page that writes down every key it gets (in its local storage, which outlives a reload),
// and keeps Ctrl+R to itself when its address asks it to. Leaving it is questioned.
fs::path keyPage() {
  const fs::path page = desktopHome() / "keys.html";
  std::ofstream(page) << R"(<!doctype html><body><input id=field><script>
addEventListener('keydown', e => {
  if (['Control', 'Shift', 'Alt'].includes(e.key)) return;
  localStorage.keys = (localStorage.keys || '') + (e.ctrlKey ? 'ctrl+' : '') + (e.shiftKey ? 'shift+' : '') + e.key.toLowerCase() + ' ';
  if (location.search == '?keep-r' && e.ctrlKey && e.key.toLowerCase() == 'r') e.preventDefault();
});
addEventListener('beforeunload', e => { e.preventDefault(); e.returnValue = 'Stay?'; return 'Stay?'; });
document.body.dataset.ready = 'yes';
</script>)";
  return page;
}

// Counts the main view's finished loads: a reload is one more.
class LoadCounter {
 public:
  explicit LoadCounter(WebKitWebView* view) : view_(view) {
    g_signal_connect(view, "load-changed",
                     G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer self) {
                       if (event == WEBKIT_LOAD_FINISHED) ++static_cast<LoadCounter*>(self)->count_;
                     }),
                     this);
  }
  ~LoadCounter() { g_signal_handlers_disconnect_by_data(view_, this); }
  int count() const { return count_; }

 private:
  WebKitWebView* view_;
  int count_ = 0;
};

// The keys the page has written down, without JSON's quotes.
std::string keysSeen(WebKitWebView* view) {
  const std::string json = evaluate(view, "localStorage.keys || ''").value_or("");
  return json.size() >= 2 ? json.substr(1, json.size() - 2) : json;
}

bool pageReady(WebKitWebView* view) {
  return evaluate(view, "document.body && document.body.dataset.ready == 'yes'").value_or("") ==
         "true";
}

// The program's window built as at launch (no server is looked for), shown and focused by the
// window manager, with the main view showing `page`.
class OnADesktop : public ::testing::Test {
 protected:
  void SetUp() override {
    MW_NEEDS_X11(
        "keys are typed through XTEST (xdotool) and openbox gives the window the focus; "
        "headless weston has no keyboard, so no window of it is ever focused");
    test::resetProgramState();
    ASSERT_TRUE(windowManager_.running()) << "openbox did not start";
  }

  void buildWindow(bool intro) {
    showIntroAtLaunch(intro);
    program_ = std::make_unique<test::InProcessProgram>();
    program_->buildWindow();
    ASSERT_TRUE(spinUntil([&] { return gtk_window_is_active(program_->window()) != FALSE; }))
        << "the window manager never gave the window the focus";
  }

  void loadKeyPage(const std::string& query = "") {
    g_autofree gchar* uri = g_filename_to_uri(keyPage().c_str(), nullptr, nullptr);
    const std::string address = std::string(uri) + query;
    webkit_web_view_load_uri(program_->mainWebView(), address.c_str());
    ASSERT_TRUE(spinUntil([&] { return pageReady(program_->mainWebView()); }));
  }

  // Waits until the page has seen `key` as the last key so far.
  bool seenLast(const std::string& key) {
    return spinUntil(
        [&] {
          const std::string seen = keysSeen(program_->mainWebView());
          const std::string tail = key + " ";
          return seen.size() >= tail.size() &&
                 seen.compare(seen.size() - tail.size(), tail.size(), tail) == 0;
        },
        10s);
  }

  test::WindowManager windowManager_;
  std::unique_ptr<test::InProcessProgram> program_;
};

using DesktopKeys = OnADesktop;
using DesktopActivation = OnADesktop;
using DesktopDialogs = OnADesktop;
using DesktopFocus = OnADesktop;

// -- Keys ------------------------------------------------------------------------------------

TEST_F(DesktopKeys, ThePageHasEveryKeyFirstAndTheMenuRunsOnlyForKeysItLeaves) {
  buildWindow(false);
  loadKeyPage();
  WebKitWebView* web = program_->mainWebView();
  EXPECT_EQ(gtk_window_get_focus(program_->window()), GTK_WIDGET(web));
  LoadCounter loads(web);

  // The menu's own shortcuts reach the page: a canvas can undo and redo with them.
  ASSERT_TRUE(pressKeys({"ctrl+z", "ctrl+shift+z", "x"}));
  ASSERT_TRUE(seenLast("x")) << keysSeen(web);
  EXPECT_EQ(keysSeen(web), "ctrl+z ctrl+shift+z x ");
  EXPECT_EQ(loads.count(), 0);

  // A shortcut the page leaves alone runs the menu item afterwards: Reload.
  ASSERT_TRUE(pressKeys({"ctrl+r"}));
  ASSERT_TRUE(spinUntil([&] { return loads.count() == 1; }, 10s)) << keysSeen(web);
  ASSERT_TRUE(spinUntil([&] { return pageReady(web); }));
  EXPECT_EQ(keysSeen(web), "ctrl+z ctrl+shift+z x ctrl+r ");

  // A page that keeps Ctrl+R to itself is not reloaded.
  loadKeyPage("?keep-r");
  ASSERT_TRUE(spinUntil([&] { return loads.count() == 2; }));
  const int before = loads.count();
  ASSERT_TRUE(pressKeys({"ctrl+r", "y"}));
  ASSERT_TRUE(seenLast("y")) << keysSeen(web);
  spinFor(1s);
  EXPECT_EQ(loads.count(), before);
  EXPECT_NE(keysSeen(web).find("ctrl+r y "), std::string::npos) << keysSeen(web);
}

TEST_F(DesktopKeys, CopyAndPasteWorkInTheTextFieldsOfThePageByKeyAndByMenu) {
  buildWindow(false);
  loadKeyPage();
  WebKitWebView* web = program_->mainWebView();
  ASSERT_EQ(evaluate(web, "field.focus(); true"), "true");
  ASSERT_TRUE(pressKeys({"a", "b", "c", "ctrl+a", "ctrl+c", "End", "ctrl+v"}));
  ASSERT_TRUE(spinUntil([&] { return evaluate(web, "field.value") == "\"abcabc\""; }, 10s))
      << evaluate(web, "field.value").value_or("");

  // The Edit menu's items act on the same field.
  GActionGroup* actions = G_ACTION_GROUP(program_->application());
  g_action_group_activate_action(actions, "selectAll", nullptr);
  g_action_group_activate_action(actions, "cut", nullptr);
  ASSERT_TRUE(spinUntil([&] { return evaluate(web, "field.value") == "\"\""; }, 10s));
  g_action_group_activate_action(actions, "paste", nullptr);
  g_action_group_activate_action(actions, "paste", nullptr);
  EXPECT_TRUE(spinUntil([&] { return evaluate(web, "field.value") == "\"abcabcabcabc\""; }, 10s))
      << evaluate(web, "field.value").value_or("");
}

// Every text field inside a widget, in widget order (the engine's own dialogs are children of
// the web view).
std::vector<GtkEntry*> entriesIn(GtkWidget* root) {
  std::vector<GtkEntry*> found;
  for (GtkWidget* entry : test::widgetsOfType(root, GTK_TYPE_ENTRY))
    found.push_back(GTK_ENTRY(entry));
  return found;
}

TEST_F(DesktopKeys, CopyAndPasteWorkInTheEnginesSignInDialogByKeyAndByMenu) {
  test::LoopbackServer server;
  ASSERT_TRUE(server.listening());
  server.answer("/private",
                {401, "Sign in first", {{"WWW-Authenticate", "Basic realm=\"Studio\""}}});
  buildWindow(false);
  WebKitWebView* web = program_->mainWebView();
  webkit_web_view_load_uri(web, server.url("/private").c_str());
  // The dialog comes up with the focus in its name field; the other field is the password.
  GtkEntry* name = nullptr;
  GtkEntry* password = nullptr;
  ASSERT_TRUE(spinUntil([&] {
    const auto entries = entriesIn(GTK_WIDGET(web));
    GtkWidget* focus = gtk_window_get_focus(program_->window());
    if (entries.size() != 2 || !GTK_IS_ENTRY(focus)) return false;
    name = GTK_ENTRY(focus);
    password = entries[0] == name ? entries[1] : entries[0];
    return true;
  })) << "the engine's sign-in dialog did not come up with the focus in a field";

  // By key: the name is copied and pasted into the password field.
  ASSERT_TRUE(pressKeys({"m", "w", "ctrl+a", "ctrl+c"}));
  ASSERT_TRUE(spinUntil([&] { return std::string(gtk_entry_get_text(name)) == "mw"; }, 10s));
  spinFor(200ms);
  gtk_widget_grab_focus(GTK_WIDGET(password));  // as a click into it does
  ASSERT_TRUE(pressKeys({"ctrl+v"}));
  ASSERT_TRUE(spinUntil([&] { return std::string(gtk_entry_get_text(password)) == "mw"; }, 10s))
      << gtk_entry_get_text(password);

  // By menu: the Edit items act on the focused field, not on the page behind the dialog.
  GActionGroup* actions = G_ACTION_GROUP(program_->application());
  gtk_entry_set_text(name, "studio");
  gtk_widget_grab_focus(GTK_WIDGET(name));
  g_action_group_activate_action(actions, "selectAll", nullptr);
  g_action_group_activate_action(actions, "cut", nullptr);
  EXPECT_STREQ(gtk_entry_get_text(name), "");
  gtk_widget_grab_focus(GTK_WIDGET(password));
  g_action_group_activate_action(actions, "selectAll", nullptr);
  g_action_group_activate_action(actions, "paste", nullptr);
  EXPECT_TRUE(spinUntil([&] { return std::string(gtk_entry_get_text(password)) == "studio"; }))
      << gtk_entry_get_text(password);
}

// The built program, quit with Ctrl+Q right after the user moved its window: it quits, and
// the frame it had at the end is the one kept.
TEST_F(DesktopKeys, CtrlQQuitsTheProgramAndTheLastFrameIsKept) {
  showIntroAtLaunch(false);
  const fs::path defaults = desktopHome() / ".config/marlwick-studio/defaults.conf";
  auto savedFrame = [&] {
    const std::string text = test::readFile(defaults).value_or("");
    const auto at = text.find("MarlwickStudioMain=");
    return at == std::string::npos ? std::string() : text.substr(at, text.find('\n', at) - at);
  };
  test::ChildProgram program;
  ASSERT_TRUE(program.running());
  ASSERT_TRUE(test::waitForActiveWindowOfClass("app.marlwick.studio"))
      << test::readFile(desktopHome() / "program.log").value_or("");
  std::string first;
  ASSERT_TRUE(spinUntil([&] { return !(first = savedFrame()).empty(); }));
  spinFor(1s);  // the window's first page has loaded, its frame settled

  ASSERT_TRUE(test::moveActiveWindow(40, 30));
  ASSERT_TRUE(pressKeys({"ctrl+q"}));
  ASSERT_TRUE(spinUntil([&] { return !program.alive(); }, 15s));
  EXPECT_NE(savedFrame(), first);
  EXPECT_NE(savedFrame(), "") << test::readFile(defaults).value_or("");
}

// -- Activation ------------------------------------------------------------------------------

// Forwards to the controller and counts how often the program became active.
class CountingDelegate : public platform::ApplicationDelegate {
 public:
  explicit CountingDelegate(platform::ApplicationDelegate& inner) : inner_(inner) {}
  void applicationDidFinishLaunching() override { inner_.applicationDidFinishLaunching(); }
  bool applicationShouldTerminateAfterLastWindowClosed() override {
    return inner_.applicationShouldTerminateAfterLastWindowClosed();
  }
  void applicationDidBecomeActive() override {
    ++becameActive;
    inner_.applicationDidBecomeActive();
  }
  bool applicationShouldHandleReopen(bool visible) override {
    return inner_.applicationShouldHandleReopen(visible);
  }
  int becameActive = 0;

 private:
  platform::ApplicationDelegate& inner_;
};

GtkWindow* visibleAboutDialog() {
  GtkWindow* found = nullptr;
  GList* toplevels = gtk_window_list_toplevels();
  for (GList* w = toplevels; w; w = w->next)
    if (GTK_IS_ABOUT_DIALOG(w->data) && gtk_widget_get_visible(GTK_WIDGET(w->data)))
      found = GTK_WINDOW(w->data);
  g_list_free(toplevels);
  return found;
}

// The focus going to another program's window is leaving at once: a project change found in
// the moment after it is not taken as seen. Nothing of the program's came or went, so there
// is no dialog to wait for.
TEST_F(DesktopActivation, FocusGoingToAnotherProgramLeavesAtOnce) {
  buildWindow(false);
  platform::Application& application = program_->platform().application;
  ASSERT_TRUE(spinUntil([&] { return application.isActive(); }));
  spinFor(800ms);  // long after the window came on screen

  std::unique_ptr<GtkWidget, void (*)(GtkWidget*)> other(gtk_window_new(GTK_WINDOW_TOPLEVEL),
                                                         &gtk_widget_destroy);
  gtk_window_set_title(GTK_WINDOW(other.get()), "Another application");
  gtk_widget_show(other.get());
  gtk_window_present(GTK_WINDOW(other.get()));
  ASSERT_TRUE(spinUntil([&] {
    return gtk_window_is_active(GTK_WINDOW(other.get())) &&
           !gtk_window_is_active(program_->window());
  }));
  // The first time the main loop has nothing more to do, the program knows it left.
  bool idle = false;
  g_idle_add_full(
      G_PRIORITY_LOW,
      +[](gpointer done) -> gboolean {
        *static_cast<bool*>(done) = true;
        return G_SOURCE_REMOVE;
      },
      &idle, nullptr);
  ASSERT_TRUE(spinUntil([&] { return idle; }));
  EXPECT_FALSE(application.isActive());
}

TEST_F(DesktopActivation, TheProgramStaysActiveWhileItsOwnDialogHasTheFocus) {
  buildWindow(false);
  platform::Application& application = program_->platform().application;
  CountingDelegate counting(program_->controller());
  application.setDelegate(&counting);
  ASSERT_TRUE(spinUntil([&] { return application.isActive(); }));
  spinFor(500ms);
  const int before = counting.becameActive;

  // The About dialog takes the focus and gives it back: the program never left.
  program_->controller().showAbout();
  GtkWindow* about = nullptr;
  ASSERT_TRUE(spinUntil([&] {
    about = visibleAboutDialog();
    return about && gtk_window_is_active(about);
  }));
  spinFor(500ms);
  EXPECT_TRUE(application.isActive());
  gtk_dialog_response(GTK_DIALOG(about), GTK_RESPONSE_DELETE_EVENT);
  ASSERT_TRUE(spinUntil([&] { return gtk_window_is_active(program_->window()) != FALSE; }));
  spinFor(800ms);
  EXPECT_TRUE(application.isActive());
  EXPECT_EQ(counting.becameActive, before);

  // Another application's window takes the focus, then the program's window has it again:
  // that is one return.
  std::unique_ptr<GtkWidget, void (*)(GtkWidget*)> other(gtk_window_new(GTK_WINDOW_TOPLEVEL),
                                                         &gtk_widget_destroy);
  gtk_window_set_title(GTK_WINDOW(other.get()), "Another application");
  gtk_widget_show(other.get());
  gtk_window_present(GTK_WINDOW(other.get()));
  ASSERT_TRUE(spinUntil([&] { return !application.isActive(); }));
  gtk_window_present(program_->window());
  ASSERT_TRUE(spinUntil([&] { return application.isActive(); }));
  spinFor(800ms);
  EXPECT_EQ(counting.becameActive, before + 1);
  application.setDelegate(&program_->controller());
}

// -- Dialogs ---------------------------------------------------------------------------------

TEST_F(DesktopDialogs, TheIntroOverlayShowsNoDialogAndLeavingThePageIsNeverQuestioned) {
  buildWindow(true);
  const auto views = program_->webViews();
  ASSERT_EQ(views.size(), 2u);
  // The overlay's alert finishes at once, its confirm answers Cancel, its prompt has no text.
  EXPECT_EQ(evaluate(views[1], "[alert('Hello'), confirm('Go on?'), prompt('Name?')]"),
            "[null,false,null]");

  // The main view: a page that asks before it is left, after the user has typed into it
  // (an engine asks only then), reloads without a question.
  program_->controller().introOverlay().endIntro();
  ASSERT_TRUE(spinUntil([&] { return program_->webViews().size() == 1; }));
  loadKeyPage();
  WebKitWebView* web = program_->mainWebView();
  ASSERT_TRUE(pressKeys({"x"}));
  ASSERT_TRUE(seenLast("x"));
  LoadCounter loads(web);
  program_->controller().reloadWeb();
  EXPECT_TRUE(spinUntil([&] { return loads.count() == 1; }, 10s));
}

// Answers the next message dialog with "Cancel" after pressing keys while it is up.
TEST_F(DesktopDialogs, ShortcutsDoNothingWhileADialogIsUpNorAfterwards) {
  buildWindow(false);
  loadKeyPage();
  WebKitWebView* web = program_->mainWebView();
  LoadCounter loads(web);
  struct Answer {
    bool done = false;
    bool pressed = false;
  } answer;
  const guint poll = g_timeout_add(
      50,
      +[](gpointer data) -> gboolean {
        auto* answer = static_cast<Answer*>(data);
        GtkDialog* dialog = nullptr;
        GList* toplevels = gtk_window_list_toplevels();
        for (GList* w = toplevels; w; w = w->next)
          if (GTK_IS_MESSAGE_DIALOG(w->data) && gtk_window_is_active(GTK_WINDOW(w->data)))
            dialog = GTK_DIALOG(w->data);
        g_list_free(toplevels);
        if (!dialog) return G_SOURCE_CONTINUE;
        answer->pressed = pressKeys({"ctrl+r", "ctrl+q", "ctrl+w"});
        spinFor(700ms);
        gtk_dialog_response(dialog, 1001);  // Cancel
        answer->done = true;
        return G_SOURCE_REMOVE;
      },
      &answer);
  ASSERT_EQ(evaluate(web, "setTimeout(() => window.answer = confirm('Continue?'), 0); true"),
            "true");
  ASSERT_TRUE(spinUntil([&] { return answer.done; }));
  EXPECT_TRUE(answer.pressed);
  spinFor(1500ms);
  EXPECT_EQ(evaluate(web, "window.answer"), "false");
  EXPECT_EQ(loads.count(), 0);
  EXPECT_TRUE(gtk_widget_get_visible(GTK_WIDGET(program_->window())));
  if (!answer.done) g_source_remove(poll);
}

// -- Focus -----------------------------------------------------------------------------------

TEST_F(DesktopFocus, WhenTheIntroLeavesTypingGoesToTheStudioPage) {
  buildWindow(true);
  const auto views = program_->webViews();
  ASSERT_EQ(views.size(), 2u);
  WebKitWebView* web = program_->mainWebView();
  // The user clicked into the intro while it played.
  gtk_widget_grab_focus(GTK_WIDGET(views[1]));
  program_->controller().introOverlay().endIntro();
  ASSERT_TRUE(spinUntil([&] { return program_->webViews().size() == 1; }));
  EXPECT_EQ(gtk_window_get_focus(program_->window()), GTK_WIDGET(web));

  // The starting page shows; what it gets is written down in its window's name.
  ASSERT_TRUE(
      spinUntil([&] { return program_->bodyText().find("Marlwick Studio") != std::string::npos; }));
  ASSERT_EQ(
      evaluate(web,
               "window.name = ''; addEventListener('keydown', e => window.name += e.key); true"),
      "true");
  ASSERT_TRUE(pressKeys({"k"}));
  EXPECT_TRUE(spinUntil([&] { return evaluate(web, "window.name") == "\"k\""; }, 10s))
      << evaluate(web, "window.name").value_or("");
}

// -- Dialog placement --------------------------------------------------------------------------

// The About panel stands centred on the program's window, above it. On X11 the window manager
// (openbox here) places it, or GTK itself does; on Wayland only the compositor places windows,
// and what the program gives it to go by is the panel's parent.
TEST(DesktopDialogPlacement, TheAboutPanelStandsCentredOnTheWindow) {
  test::resetProgramState();
  showIntroAtLaunch(false);
  test::WindowManager windowManager;
  ASSERT_TRUE(test::onWayland() || windowManager.running()) << "openbox did not start";
  test::InProcessProgram program;
  program.buildWindow();
  // The page and the panel each show a colour of their own, so that a picture of the screen
  // shows where each of them stands.
  const std::array<int, 3> page{10, 128, 64};
  const std::array<int, 3> panel{200, 30, 160};
  program.controller().mainView().web().loadHTMLString(
      "<body style='margin:0;background:rgb(10,128,64)'></body>");
  ASSERT_TRUE(spinUntil(
      [&] { return test::colourShownAt(GTK_WIDGET(program.mainWebView()), 8, 8) == page; }));
  g_autoptr(GtkCssProvider) css = gtk_css_provider_new();
  gtk_css_provider_load_from_data(css, "dialog, dialog * { background: rgb(200, 30, 160); }", -1,
                                  nullptr);
  GdkScreen* screen = gdk_screen_get_default();
  gtk_style_context_add_provider_for_screen(screen, GTK_STYLE_PROVIDER(css),
                                            GTK_STYLE_PROVIDER_PRIORITY_USER);
  std::unique_ptr<GtkCssProvider, std::function<void(GtkCssProvider*)>> styled(
      css, [screen](GtkCssProvider* provider) {
        gtk_style_context_remove_provider_for_screen(screen, GTK_STYLE_PROVIDER(provider));
      });
  // The window stands away from the middle of the screen, where a dialog placed with no regard
  // for it would also land. (Only X11 lets a program move its window.)
  if (!test::onWayland()) {
    gtk_window_move(program.window(), 60, 40);
    ASSERT_TRUE(spinUntil([&] {
      int x = 0, y = 0;
      gtk_window_get_position(program.window(), &x, &y);
      return x == 60 && y == 40;
    }));
  }

  program.controller().showAbout();
  GtkWindow* about = nullptr;
  ASSERT_TRUE(spinUntil([&] {
    about = visibleAboutDialog();
    return about && gtk_widget_get_mapped(GTK_WIDGET(about));
  }));
  // The panel is the window's child: on Wayland the compositor hears of it
  // (xdg_toplevel.set_parent), and a desktop that centres dialogs on their parent (GNOME,
  // KDE) goes by it.
  EXPECT_EQ(gtk_window_get_transient_for(about), program.window());

  // Pictures are taken until both show, with time between them for the panel to be painted.
  const fs::path picture = test::picturePath("about-panel");
  std::optional<test::PictureArea> window, dialog;
  for (int attempt = 0; attempt < 20 && !(window && dialog); ++attempt) {
    spinFor(500ms);
    if (!test::takeScreenPicture(picture)) continue;
    window = test::areaOfColour(picture, page);
    dialog = test::areaOfColour(picture, panel);
  }
  ASSERT_TRUE(window && dialog) << "the window or the panel is not on the screen: " << picture;
  gtk_dialog_response(GTK_DIALOG(about), GTK_RESPONSE_DELETE_EVENT);
  if (test::onWayland())
    GTEST_SKIP() << "weston puts every new window at a random place, a dialog too, whatever its "
                    "parent: no client can ask for another (the panel stands at "
                 << dialog->centreX() - window->centreX() << ","
                 << dialog->centreY() - window->centreY() << " from the page's centre; "
                 << picture.string() << ")";
  // Centred across; the page's centre lies a little below the window's, under the menu bar.
  EXPECT_NEAR(dialog->centreX(), window->centreX(), 20) << picture;
  EXPECT_NEAR(dialog->centreY(), window->centreY(), 60) << picture;
}

// -- Without a window manager ------------------------------------------------------------------

TEST(DesktopNotifications, ClickingANotificationShowsTheClosedWindowAgain) {
  test::resetProgramState();
  showIntroAtLaunch(false);
  test::FakeNotificationServer server;
  test::InProcessProgram program;
  program.launch();
  GtkWindow* window = program.window();
  ASSERT_NE(window, nullptr);
  gtk_window_close(window);
  ASSERT_TRUE(spinUntil([&] { return !gtk_widget_get_visible(GTK_WIDGET(window)); }));

  program.platform().notifications.add(
      {"6A11", "Website ready for review", "Atlas is ready. Open the Studio to review it.", true});
  ASSERT_TRUE(spinUntil([&] { return !server.calls().empty(); }));
  spinFor(300ms);
  server.invokeAction(1, "default");
  EXPECT_TRUE(spinUntil([&] { return gtk_widget_get_visible(GTK_WIDGET(window)) != FALSE; }));
  EXPECT_EQ(program.window(), window);
}

TEST(DesktopWindowFrame, AResizeJustBeforeClosingIsSaved) {
  test::resetProgramState();
  showIntroAtLaunch(false);
  test::InProcessProgram program;
  program.buildWindow();
  GtkWindow* window = program.window();
  ASSERT_TRUE(spinUntil([&] { return gtk_widget_get_mapped(GTK_WIDGET(window)) != FALSE; }));
  spinFor(500ms);  // the frame of the first showing has been written

  // The display confirms the new size with a configure event, which also schedules writing
  // the frame. On X11 the window has its new size only then; on Wayland the client sets it at
  // once and the event follows.
  int configured = 0;
  const gulong watch = g_signal_connect(window, "configure-event",
                                        G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer count) {
                                          ++*static_cast<int*>(count);
                                          return FALSE;
                                        }),
                                        &configured);
  gtk_window_resize(window, 900, 650);
  ASSERT_TRUE(spinUntil([&] {
    int width = 0;
    int height = 0;
    gtk_window_get_size(window, &width, &height);
    return width == 900 && height == 650 && configured > 0;
  }));
  g_signal_handler_disconnect(window, watch);
  // Closed at once, well before the frame would have been written after the resize.
  gtk_window_close(window);
  ASSERT_TRUE(spinUntil([&] { return !gtk_widget_get_visible(GTK_WIDGET(window)); }));
  const std::string defaults =
      test::readFile(desktopHome() / ".config/marlwick-studio/defaults.conf").value_or("");
  EXPECT_NE(defaults.find(" 900 650\n"), std::string::npos) << defaults;
}

// An application started from here gets the user's own environment: not the GIO module
// folder and proxy resolver that the program sets for its web engine.
TEST(DesktopWorkspace, AnApplicationIsLaunchedByItsDesktopEntryWhenInstalled) {
  const fs::path record = desktopHome() / "hq-launched";
  const fs::path script = desktopHome() / "hq";
  std::ofstream(script) << "#!/bin/sh\necho \"launched ${GIO_EXTRA_MODULES-unset} "
                           "${GIO_USE_PROXY_RESOLVER-unset}\" > '"
                        << record.string() << "'\n";
  fs::permissions(script, fs::perms::owner_all);
  const fs::path applications = desktopHome() / ".local/share/applications";
  fs::create_directories(applications);
  std::ofstream(applications / "app.marlwick.hq.desktop")
      << "[Desktop Entry]\nType=Application\nName=Marlwick HQ\nExec=" << script.string() << "\n";

  ::setenv("GIO_EXTRA_MODULES", "/the/users/own/modules", 1);
  ::unsetenv("GIO_USE_PROXY_RESOLVER");
  const gtk::EngineProxies proxies(MW_BINARY_DIR "/" MW_GIO_MODULE_DIR);
  ASSERT_NE(std::getenv("GIO_USE_PROXY_RESOLVER"), nullptr);
  gtk::GioWorkspace workspace(proxies);
  EXPECT_FALSE(workspace.launchApplication("app.marlwick.none.desktop"));
  EXPECT_TRUE(workspace.launchApplication("app.marlwick.hq.desktop"));
  EXPECT_TRUE(spinUntil([&] {
    return test::readFile(record).value_or("") == "launched /the/users/own/modules unset\n";
  })) << test::readFile(record).value_or("");
}

}  // namespace
}  // namespace mw
