// The program's icon comes from its own prefix, wherever the program was installed or
// unpacked: the window, the About panel and the dialogs name it, and the icon theme finds it
// even when that prefix is none of the desktop's data folders (here, the build tree).

#include <gtest/gtest.h>

#include <filesystem>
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

// A notification names the file of the largest picture of the icon, which the server scales
// down sharply: from the program's own prefix (whose icons the server's theme does not know)
// and from the desktop's icon folders, where the installed package puts them, alike.
TEST(ProgramIcon, NotificationsNameTheLargestPictureOfTheIcon) {
  const std::string installed = (test::desktopHome() / ".local/share/icons/hicolor").string();
  struct Case {
    const char* name;
    bool installedForTheUser;
    std::string expected;
  };
  for (const Case& c : {
           Case{"own prefix", false,
                "file://" MW_BINARY_DIR
                "/share/icons/hicolor/512x512/apps/app.marlwick.studio.png"},
           Case{"installed", true, "file://" + installed + "/512x512/apps/app.marlwick.studio.png"},
       }) {
    SCOPED_TRACE(c.name);
    if (c.installedForTheUser) {
      // The package's icons, found by every icon theme lookup before the program's prefix.
      for (const char* size : {"16x16", "48x48", "512x512"}) {
        std::filesystem::create_directories(installed + "/" + size + "/apps");
        std::filesystem::copy_file(MW_BINARY_DIR "/share/icons/hicolor/" + std::string(size) +
                                       "/apps/app.marlwick.studio.png",
                                   installed + "/" + size + "/apps/app.marlwick.studio.png",
                                   std::filesystem::copy_options::overwrite_existing);
      }
      gtk_icon_theme_rescan_if_needed(gtk_icon_theme_get_default());
    }
    test::InProcessProgram program;
    test::FakeNotificationServer server;
    gtk::DbusNotifications notifications;
    notifications.add({"5D2A", "Website ready for review", "Atlas is ready.", false});
    ASSERT_TRUE(test::spinUntil([&] { return !server.calls().empty(); }));
    EXPECT_EQ(server.calls()[0].appIcon, c.expected);
    EXPECT_EQ(server.calls()[0].desktopEntry, "app.marlwick.studio");
  }
}

}  // namespace
}  // namespace mw
