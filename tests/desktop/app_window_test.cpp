/*
 * Runs the program inside the test process and checks its main window against real GTK and the
 * real web view. It covers the title, the starting page and the content size, and that closing
 * hides the window without ending the application. It also checks that a second launch of the
 * built program shows the same window again, that a frame saved in defaults.conf is reused, and
 * that a full launch reaches the connect page.
 */
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <fstream>

#include "desktop_support.h"
#include "program_harness.h"

// Hands this process's environment to the spawned second launch, so it reaches the same session
// bus.
extern char** environ;

namespace mw {
namespace {

using namespace std::chrono_literals;

TEST(DesktopWindow, ShowsTheStartingPageInTheRealWebView) {
  test::InProcessProgram program;
  program.buildWindow();
  ASSERT_NE(program.window(), nullptr);
  EXPECT_TRUE(gtk_widget_get_visible(GTK_WIDGET(program.window())));
  EXPECT_STREQ(gtk_window_get_title(program.window()), "Marlwick Studio");

  // bodyText is compared as a JSON-quoted string, so its newline shows escaped.
  ASSERT_TRUE(test::spinUntil([&] { return program.bodyText() == "\"Marlwick Studio\\nStarting\u2026\""; }))
      << program.bodyText();

  // The web view fills a content area of the window's initial size.
  test::spinFor(300ms);
  GtkAllocation content;
  gtk_widget_get_allocation(GTK_WIDGET(program.mainWebView()), &content);
  EXPECT_EQ(content.width, 1480);
  EXPECT_EQ(content.height, 940);  // under the menu bar
}

TEST(DesktopWindow, ClosingHidesTheWindowAndASecondLaunchBringsItBack) {
  test::InProcessProgram program;
  program.launch();
  GtkWindow* window = program.window();
  ASSERT_NE(window, nullptr);
  gtk_window_close(window);
  ASSERT_TRUE(test::spinUntil([&] { return !gtk_widget_get_visible(GTK_WIDGET(window)); }));
  // Closing only hides the window: the application is kept alive after its last window closes.
  EXPECT_FALSE(program.controller().applicationShouldTerminateAfterLastWindowClosed());

  // A second launch of the installed program finds this one on the session bus and
  // activates it instead of opening a window of its own.
  const std::string exe = test::builtProgram("bin/marlwick-studio").string();
  char* argv[] = {const_cast<char*>(exe.c_str()), nullptr};
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv, environ), 0);
  int status = -1;
  // spinUntil keeps the main loop turning, so the program here can answer the second launch; a
  // blocking waitpid would stall it.
  ASSERT_TRUE(test::spinUntil([&] { return waitpid(pid, &status, WNOHANG) == pid; }, 30s));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  EXPECT_TRUE(test::spinUntil([&] { return gtk_widget_get_visible(GTK_WIDGET(window)) != FALSE; }));
  // Still a single window: the second launch opened none of its own.
  EXPECT_EQ(g_list_length(gtk_application_get_windows(program.application())), 1u);
  EXPECT_EQ(program.window(), window);
}

TEST(DesktopWindow, ReopensAtTheFrameSavedByAnEarlierRun) {
  const auto config = test::desktopHome() / ".config/marlwick-studio";
  std::filesystem::create_directories(config);
  // The last two numbers are the size the test waits for, 1000 by 700.
  std::ofstream(config / "defaults.conf") << "[Frames]\nMarlwickStudioMain=40 30 1000 700\n";

  test::InProcessProgram program;
  program.buildWindow();
  GtkWindow* window = program.window();
  int width = 0, height = 0;
  // Polled, because the saved size reaches the window only after it is built.
  ASSERT_TRUE(test::spinUntil([&] {
    gtk_window_get_size(window, &width, &height);
    return width == 1000 && height == 700;
  })) << width << "x" << height;
}

TEST(DesktopWindow, WithNoServerAndNoStudioFolderTheConnectPageShows) {
  test::InProcessProgram program;
  program.launch();
  EXPECT_TRUE(test::spinUntil(
      [&] { return program.bodyText().find("Connect Marlwick Studio to the Marlwick computer") != std::string::npos; },
      30s))
      << program.bodyText();
}

}  // namespace
}  // namespace mw
