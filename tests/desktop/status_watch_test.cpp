// The status watch of the whole program, end to end: the real GTK front end and WebKitGTK in
// this process, the demo Studio service on 127.0.0.1:8790, and on the test's private session
// bus a launcher and a notification server played by the test.

#include <gtest/gtest.h>

#include <httplib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include "dbus_test_peer.h"
#include "desktop_display.h"
#include "desktop_support.h"
#include "program_harness.h"

namespace mw {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using test::desktopHome;
using test::shareLogin;
using test::turnTheIntroOff;
using test::spinUntil;

bool studioPost(const std::string& path, const std::string& json) {
  httplib::Client client("127.0.0.1", test::kStudioPort);
  client.set_connection_timeout(2, 0);
  client.set_read_timeout(5, 0);
  auto result = client.Post(path, json, "application/json");
  return result && result->status == 200;
}

bool anyWindowActive(GtkApplication* application) {
  for (GList* w = gtk_application_get_windows(application); w; w = w->next)
    if (gtk_window_is_active(GTK_WINDOW(w->data))) return true;
  return false;
}

TEST(StatusWatch, TheBadgeShowsThePendingTotalAndAProjectTurningWaitingNotifies) {
  turnTheIntroOff();
  shareLogin("demo-session");
  test::FakeNotificationServer notifications;
  test::FakeLauncher launcher;
  test::DemoService studio;
  ASSERT_TRUE(studio.ready());

  test::InProcessProgram program;
  program.launch();
  AppDelegate& app = program.controller();

  // Discovery finds the service on this machine; the shared login goes into the web view's
  // cookie store before the Studio page is requested, so the page shows it signed in.
  ASSERT_TRUE(
      spinUntil([&] { return program.bodyText().find("Signed in") != std::string::npos; }, 60s))
      << program.bodyText();

  // A poll with that login sees the three demo projects (2 + 1 + 0 pending items). The poll
  // the connection runs at once reads the cookie store while the login is still on its way
  // in, so it finds none; the timer's next tick, 15 seconds on, is played by this one.
  app.statusPoller().poll();
  ASSERT_TRUE(spinUntil([&] { return app.statusPoller().lastStatus().size() == 3; }, 30s));
  ASSERT_TRUE(spinUntil([&] {
    const auto& updates = launcher.updates();
    return !updates.empty() && updates.back().count == 3 && updates.back().countVisible == true;
  }));
  EXPECT_EQ(launcher.updates().back().appUri, "application://app.marlwick.studio.desktop");
  EXPECT_TRUE(notifications.calls().empty());

  // Another application's window comes to the front and takes the focus: the program is in
  // the background, where a notification is meant for it. A display without a keyboard
  // (headless weston) never gives any window the focus: there the program is in the
  // background from the start.
  GtkApplication* application = gtk_window_get_application(program.window());
  // Owned here, outside the program's application; destroyed with the test.
  std::unique_ptr<GtkWidget, void (*)(GtkWidget*)> other(nullptr, &gtk_widget_destroy);
  if (test::displayHasKeyboard()) {
    other.reset(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    gtk_window_set_title(GTK_WINDOW(other.get()), "Another application");
    gtk_widget_show(other.get());
    gtk_window_present(GTK_WINDOW(other.get()));
    if (!spinUntil([&] {
          return gtk_window_is_active(GTK_WINDOW(other.get())) && !anyWindowActive(application);
        })) {
      GTEST_SKIP() << "the focus could not be moved away from the program on this display";
    }
  }
  // The program counts as inactive once the focus has stayed away from it for a moment.
  ASSERT_TRUE(spinUntil([&] { return !program.platform().application.isActive(); }));

  ASSERT_TRUE(studioPost("/_test/status", R"({"id":"p1","status":"waiting","pending":2})"));
  app.statusPoller().poll();
  ASSERT_TRUE(spinUntil([&] { return !notifications.calls().empty(); }, 30s));
  ASSERT_FALSE(anyWindowActive(application));
  ASSERT_EQ(notifications.calls().size(), 1u);
  EXPECT_EQ(notifications.calls()[0].summary, "The designer is waiting on you");
  EXPECT_EQ(notifications.calls()[0].body, "Harbour Bakery: a design call needs your verdict.");
  EXPECT_EQ(app.statusPoller().lastStatus().at("p1"), "waiting");

  // Every projects request carried the login from the real cookie store, and only that.
  const auto log = test::studioRequests();
  ASSERT_TRUE(log.has_value());
  int projectRequests = 0;
  for (const auto& request : *log) {
    if (request.value("path", "") != "/api/projects") continue;
    ++projectRequests;
    const auto& cookie = request["cookie"];
    EXPECT_EQ(cookie.is_string() ? cookie.get<std::string>() : "(none)", "dadezaz=demo-session");
  }
  EXPECT_GE(projectRequests, 2);
}

}  // namespace
}  // namespace mw
