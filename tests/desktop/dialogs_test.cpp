// The program's dialogs as a desktop shows them (openbox): the desktop's message dialogs,
// titled with the program's name, wide enough for it, centred on the window, their buttons
// in the desktop's order with a destructive one marked; and the About panel.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "desktop_display.h"
#include "desktop_support.h"
#include "program_harness.h"
#include "window_on_a_desktop.h"

namespace mw {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Shown = test::DialogAnswerer::ShownButton;
using test::spinUntil;

// The labels of the buttons as they stand, left to right.
std::vector<std::string> labels(const std::vector<Shown>& buttons) {
  std::vector<std::string> result;
  for (const auto& b : buttons) result.push_back(b.label);
  return result;
}

class Dialogs : public test::WindowOnADesktop {
 protected:
  // What every message dialog of the program has: the program's name as its title, room
  // for it, and a place in the middle of the window.
  void expectAtHome(const test::DialogAnswerer& answerer) {
    EXPECT_EQ(answerer.title(), "Marlwick Studio");
    EXPECT_TRUE(answerer.wasModal());
    EXPECT_EQ(answerer.parent(), program_->window());
    EXPECT_GE(answerer.frame().width, 400);
    EXPECT_TRUE(test::centredOn(answerer.frame(), answerer.parentFrame(), 30))
        << "dialog at " << answerer.frame().x << "," << answerer.frame().y << " "
        << answerer.frame().width << "x" << answerer.frame().height << ", window at "
        << answerer.parentFrame().x << "," << answerer.parentFrame().y << " "
        << answerer.parentFrame().width << "x" << answerer.parentFrame().height;
  }
};

TEST_F(Dialogs, StoppingTheServicePutsCancelFirstAndMarksStopAsDestructive) {
  MW_NEEDS_X11("measures where the dialog stands; the headless compositor places windows as it likes");
  buildWindow();
  struct Case {
    int response;
    bool stops;
  };
  // Cancel, and closing the dialog (Escape), leave the program running.
  for (const Case& c : {Case{1001, false}, Case{GTK_RESPONSE_DELETE_EVENT, false}}) {
    SCOPED_TRACE(c.response);
    test::DialogAnswerer answerer(c.response);
    program_->controller().service().quitAndStop();
    ASSERT_TRUE(answerer.answered());
    EXPECT_EQ(answerer.text(), "Stop the Studio service?");
    EXPECT_NE(answerer.secondaryText().find("Designers on autopilot stop working"),
              std::string::npos);
    // The core's numbering is kept: "Stop and quit" answers 1000, "Cancel" 1001.
    EXPECT_EQ(answerer.buttons(), (std::vector<std::string>{"Stop and quit", "Cancel"}));
    const auto& shown = answerer.shownButtons();
    ASSERT_EQ(labels(shown), (std::vector<std::string>{"Cancel", "Stop and quit"}));
    EXPECT_TRUE(shown[1].destructive);
    EXPECT_FALSE(shown[0].destructive);
    // Return does not stop the service: Cancel is the default.
    EXPECT_TRUE(shown[0].byDefault);
    EXPECT_FALSE(shown[1].byDefault);
    expectAtHome(answerer);
    test::spinFor(200ms);
    EXPECT_TRUE(gtk_widget_get_visible(GTK_WIDGET(program_->window())));
  }
}

TEST_F(Dialogs, TheUserIsToldWhenHQOrAFileManagerIsMissing) {
  MW_NEEDS_X11("measures where the dialog stands; the headless compositor places windows as it likes");
  // The desktop's data without its applications: neither HQ nor a file manager is
  // installed, but file types and icons are known as before.
  const fs::path data = test::desktopHome() / "no-applications";
  fs::create_directories(data);
  for (const char* part : {"mime", "icons"})
    fs::create_directory_symlink(fs::path("/usr/share") / part, data / part);
  g_setenv("XDG_DATA_DIRS", data.c_str(), TRUE);
  buildWindow();

  {
    test::DialogAnswerer answerer(1000);
    program_->controller().openHQ();
    ASSERT_TRUE(answerer.answered());
    EXPECT_EQ(answerer.text(), "Marlwick HQ is not installed on this computer.");
    EXPECT_EQ(labels(answerer.shownButtons()), std::vector<std::string>{"OK"});
    expectAtHome(answerer);
  }
  {
    test::DialogAnswerer answerer(1000);
    program_->controller().openExports();
    ASSERT_TRUE(answerer.answered());
    EXPECT_EQ(answerer.text(), "No file manager could open the exported websites.");
    EXPECT_EQ(answerer.secondaryText(),
              "They are in " +
                  (test::desktopHome() / "Desktop/Marlwick/HQ Output/websites").string() + ".");
    expectAtHome(answerer);
  }
}

TEST_F(Dialogs, APagesShortAlertIsAFullDialogAndItsConfirmSuggestsOK) {
  MW_NEEDS_X11("measures where the dialog stands; the headless compositor places windows as it likes");
  buildWindow();
  WebKitWebView* web = program_->mainWebView();
  // The starting page is in: a script given to the page before it would go with it.
  ASSERT_TRUE(
      spinUntil([&] { return program_->bodyText().find("Starting") != std::string::npos; }));
  {
    test::DialogAnswerer answerer(1000);
    ASSERT_EQ(test::evaluate(web, "setTimeout(() => alert('Hi'), 0); true"), "true");
    ASSERT_TRUE(spinUntil([&] { return answerer.answered(); }));
    EXPECT_EQ(answerer.text(), "Hi");
    expectAtHome(answerer);
  }
  {
    test::DialogAnswerer answerer(1000);
    ASSERT_EQ(test::evaluate(web, "setTimeout(() => window.answer = confirm('Go on?'), 0); true"),
              "true");
    ASSERT_TRUE(spinUntil([&] { return answerer.answered(); }));
    const auto& shown = answerer.shownButtons();
    ASSERT_EQ(labels(shown), (std::vector<std::string>{"Cancel", "OK"}));
    EXPECT_TRUE(shown[1].suggested);
    EXPECT_TRUE(shown[1].byDefault);
    EXPECT_FALSE(shown[0].destructive || shown[1].destructive);
    expectAtHome(answerer);
    EXPECT_TRUE(spinUntil([&] { return test::evaluate(web, "window.answer") == "true"; }));
  }
}

// The About panel names the program with the version the build gives it, and shows the
// credits in small type in the secondary text colour, on the window.
TEST_F(Dialogs, AboutShowsTheVersionAndTheCreditsInSmallSecondaryType) {
  MW_NEEDS_X11("measures where the dialog stands; the headless compositor places windows as it likes");
  buildWindow();
  program_->controller().showAbout();
  GtkAboutDialog* about = nullptr;
  ASSERT_TRUE(spinUntil([&] {
    GList* toplevels = gtk_window_list_toplevels();
    for (GList* w = toplevels; w; w = w->next)
      if (GTK_IS_ABOUT_DIALOG(w->data) && gtk_widget_get_mapped(GTK_WIDGET(w->data)))
        about = GTK_ABOUT_DIALOG(w->data);
    g_list_free(toplevels);
    return about != nullptr;
  }));
  EXPECT_STREQ(gtk_about_dialog_get_program_name(about), "Marlwick Studio");
  EXPECT_STREQ(gtk_about_dialog_get_version(about), MW_VERSION);
  const std::string credits = gtk_about_dialog_get_comments(about);
  EXPECT_EQ(credits.rfind("Website design studio. Part of the Marlwick Development Suite.\n", 0),
            0u);

  GtkLabel* shown = nullptr;
  for (GtkWidget* label : test::widgetsOfType(GTK_WIDGET(about), GTK_TYPE_LABEL))
    if (credits == gtk_label_get_text(GTK_LABEL(label))) shown = GTK_LABEL(label);
  ASSERT_NE(shown, nullptr);
  EXPECT_TRUE(
      gtk_style_context_has_class(gtk_widget_get_style_context(GTK_WIDGET(shown)), "dim-label"));
  PangoAttrList* attributes = gtk_label_get_attributes(shown);
  ASSERT_NE(attributes, nullptr);
  PangoAttrIterator* at = pango_attr_list_get_iterator(attributes);
  auto* scale = reinterpret_cast<PangoAttrFloat*>(pango_attr_iterator_get(at, PANGO_ATTR_SCALE));
  ASSERT_NE(scale, nullptr);
  EXPECT_LT(scale->value, 1.0);
  pango_attr_iterator_destroy(at);

  EXPECT_EQ(gtk_window_get_transient_for(GTK_WINDOW(about)), program_->window());
  test::spinFor(300ms);
  GdkRectangle frame, parent;
  gdk_window_get_frame_extents(gtk_widget_get_window(GTK_WIDGET(about)), &frame);
  gdk_window_get_frame_extents(gtk_widget_get_window(GTK_WIDGET(program_->window())), &parent);
  EXPECT_TRUE(test::centredOn(frame, parent, 30));

  // Asked again, the same panel comes forward: there is never a second one.
  program_->controller().showAbout();
  test::spinFor(300ms);
  int panels = 0;
  GList* toplevels = gtk_window_list_toplevels();
  for (GList* w = toplevels; w; w = w->next)
    if (GTK_IS_ABOUT_DIALOG(w->data) && gtk_widget_get_visible(GTK_WIDGET(w->data))) ++panels;
  g_list_free(toplevels);
  EXPECT_EQ(panels, 1);
}

}  // namespace
}  // namespace mw
