// The program's icon comes from its own prefix, wherever the program was installed or
// unpacked: the window, the About panel and the dialogs name it, and the icon theme finds it
// even when that prefix is none of the desktop's data folders (here, the build tree).

#include <gtest/gtest.h>

#include <string>

#include "dbus_test_peer.h"
#include "desktop_support.h"
#include "platform/gtk/gtk_notifications.h"
#include "program_harness.h"

namespace mw {
namespace {

TEST(ProgramIcon, TheIconThemeFindsTheIconInTheProgramsOwnPrefixAtEverySize) {
  test::InProcessProgram program;
  GtkIconTheme* theme = gtk_icon_theme_get_default();
  const std::string prefix = std::string(MW_BINARY_DIR) + "/share/icons/hicolor/";
  for (int size : {16, 24, 32, 48, 64, 128, 256, 512, 1024}) {
    SCOPED_TRACE("size " + std::to_string(size));
    GtkIconInfo* info =
        gtk_icon_theme_lookup_icon(theme, "app.marlwick.studio", size, GTK_ICON_LOOKUP_FORCE_SIZE);
    ASSERT_NE(info, nullptr);
    const std::string file = gtk_icon_info_get_filename(info);
    EXPECT_EQ(file.rfind(prefix, 0), 0u) << file;
    GError* error = nullptr;
    GdkPixbuf* pixbuf = gtk_icon_info_load_icon(info, &error);
    EXPECT_NE(pixbuf, nullptr) << (error ? error->message : "");
    if (pixbuf) {
      EXPECT_EQ(gdk_pixbuf_get_width(pixbuf), size);
      g_object_unref(pixbuf);
    }
    g_clear_error(&error);
    g_object_unref(info);
  }
  // Windows without an icon of their own, such as the About panel and the alerts, show it.
  ASSERT_NE(gtk_window_get_default_icon_name(), nullptr);
  EXPECT_STREQ(gtk_window_get_default_icon_name(), "app.marlwick.studio");
}

// A notification server resolves an icon name in its own theme, which does not know the
// program's prefix: a notification from a program whose icon came from there names the file.
TEST(ProgramIcon, NotificationsNameTheIconFileWhenItComesFromTheProgramsOwnPrefix) {
  test::InProcessProgram program;
  test::FakeNotificationServer server;
  gtk::DbusNotifications notifications;
  notifications.add({"5D2A", "Website ready for review", "Atlas is ready.", false});
  ASSERT_TRUE(test::spinUntil([&] { return !server.calls().empty(); }));
  EXPECT_EQ(server.calls()[0].appIcon,
            "file://" MW_BINARY_DIR "/share/icons/hicolor/48x48/apps/app.marlwick.studio.png");
  EXPECT_EQ(server.calls()[0].desktopEntry, "app.marlwick.studio");
}

}  // namespace
}  // namespace mw
