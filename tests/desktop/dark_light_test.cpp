// The program's pages and its chrome follow the desktop's light or dark preference: the
// freedesktop colour-scheme setting through the settings portal (played here on the private
// session bus), GNOME's own setting where there is no portal, and GTK's dark theme; from the
// start and live, as the user switches. Read from the real engine: the page's computed style
// and the colour on the screen.

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "dbus_test_peer.h"
#include "desktop_display.h"
#include "desktop_support.h"
#include "program_harness.h"
#include "server/suite_server.h"
#include "window_on_a_desktop.h"

namespace mw {
namespace {

using namespace std::chrono_literals;
using test::evaluate;
using test::spinUntil;

constexpr std::uint32_t kNoPreference = 0, kPreferDark = 1, kPreferLight = 2;

// The pages' background and text, as their style gives them for each preference.
struct Look {
  const char* name;
  std::array<int, 3> background;
  std::array<int, 3> text;
};
constexpr Look kLight{"light", {0xf4, 0xf4, 0xf4}, {0x16, 0x16, 0x16}};
constexpr Look kDark{"dark", {0x16, 0x16, 0x16}, {0xf4, 0xf4, 0xf4}};

std::string cssColour(const std::array<int, 3>& c) {
  return "\"rgb(" + std::to_string(c[0]) + ", " + std::to_string(c[1]) + ", " +
         std::to_string(c[2]) + ")\"";
}

bool gtkPrefersDark() {
  gboolean dark = FALSE;
  g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark, nullptr);
  return dark;
}

// The contrast of two colours as the web's accessibility guidelines measure it: from 1 (none)
// to 21 (black on white). Controls want 3 or more against what they stand on.
double contrast(const GdkRGBA& a, const GdkRGBA& b) {
  auto luminance = [](const GdkRGBA& c) {
    auto linear = [](double v) {
      return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * linear(c.red) + 0.7152 * linear(c.green) + 0.0722 * linear(c.blue);
  };
  const double la = luminance(a), lb = luminance(b);
  return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// The window's own colour, which its bar shows.
constexpr GdkRGBA kWindowColour{0.086, 0.086, 0.086, 1.0};

class DarkAndLight : public test::WindowOnADesktop {
 protected:
  // The window's bar keeps the window's dark colour in both looks: its window buttons have to
  // stay light on it, whichever variant of the theme draws them.
  void expectLegibleWindowButtons(const std::string& when) {
    GtkWidget* bar = gtk_window_get_titlebar(program_->window());
    if (!bar) return;  // the desktop draws the title bar
    int buttons = 0;
    for (GtkWidget* button : test::widgetsOfType(bar, GTK_TYPE_BUTTON)) {
      GtkStyleContext* style = gtk_widget_get_style_context(button);
      if (!gtk_style_context_has_class(style, "titlebutton")) continue;
      ++buttons;
      GdkRGBA colour;
      gtk_style_context_get_color(style, gtk_style_context_get_state(style), &colour);
      EXPECT_GE(contrast(colour, kWindowColour), 3.0)
          << when << ": a window button hardly stands out from the bar";
    }
    EXPECT_GT(buttons, 0) << when;
  }

  WebKitWebView* view() const { return program_->mainWebView(); }

  // The page of ours that shows has `look`: in its style, and on the screen (a corner of the
  // page, where only its background is).
  bool shows(const Look& look) {
    return evaluate(view(), "getComputedStyle(document.body).backgroundColor").value_or("") ==
               cssColour(look.background) &&
           evaluate(view(), "getComputedStyle(document.body).color").value_or("") ==
               cssColour(look.text) &&
           test::colourShownAt(GTK_WIDGET(view()), 8, 8) == look.background;
  }

  // The page has shown `look` on the screen without a break for a second (or that never
  // happened within ten).
  bool settled(const Look& look) {
    auto since = std::chrono::steady_clock::now();
    return spinUntil(
        [&] {
          const auto now = std::chrono::steady_clock::now();
          if (test::colourShownAt(GTK_WIDGET(view()), 8, 8) != look.background) since = now;
          return now - since >= 1s;
        },
        10s);
  }

  void expectLook(const Look& look, const std::string& when) {
    EXPECT_TRUE(spinUntil([&] { return shows(look); }, 10s))
        << when << ": the page should look " << look.name << "; its background is "
        << evaluate(view(), "getComputedStyle(document.body).backgroundColor").value_or("?");
  }

  // The colour a window picture shows at a point of the page.
  std::array<int, 3> pictured(const std::filesystem::path& picture, int x, int y) {
    GtkWidget* window = GTK_WIDGET(program_->window());
    GdkWindow* native = gtk_widget_get_window(window);
    GdkRectangle frame;
    gdk_window_get_frame_extents(native, &frame);
    int originX = 0, originY = 0, wx = 0, wy = 0;
    gdk_window_get_origin(native, &originX, &originY);
    gtk_widget_translate_coordinates(GTK_WIDGET(view()), window, x, y, &wx, &wy);
    g_autoptr(GdkPixbuf) pixels = gdk_pixbuf_new_from_file(picture.c_str(), nullptr);
    const int px = originX - frame.x + wx, py = originY - frame.y + wy;
    if (!pixels || px >= gdk_pixbuf_get_width(pixels) || py >= gdk_pixbuf_get_height(pixels))
      return {-1, -1, -1};
    const guchar* p = gdk_pixbuf_read_pixels(pixels) + py * gdk_pixbuf_get_rowstride(pixels) +
                      px * gdk_pixbuf_get_n_channels(pixels);
    return {p[0], p[1], p[2]};
  }

  // Shows a page of ours and waits until it has replaced the one before (marked first).
  void showPage(const pages::Page& page) {
    evaluate(view(), "window.mwPageBefore = true");
    program_->controller().mainView().show(page);
    ASSERT_TRUE(spinUntil([&] {
      return program_->controller().mainView().shownPage() == page.kind &&
             evaluate(view(), "!window.mwPageBefore && document.readyState").value_or("") ==
                 "\"complete\"";
    }));
  }
};

TEST_F(DarkAndLight, TheStartingPageFollowsTheFreedesktopSettingFromTheStartAndAsItChanges) {
  test::FakeSettingsPortal portal(kPreferDark);
  buildWindow();
  ASSERT_EQ(program_->controller().mainView().shownPage(), pages::Kind::Starting);
  expectLook(kDark, "the desktop prefers dark at launch");
  expectLegibleWindowButtons("dark");
  EXPECT_GE(portal.reads(), 1);
  // GTK's own chrome and dialogs take the same side as the page.
  EXPECT_TRUE(gtkPrefersDark());

  portal.setColourScheme(kPreferLight);
  expectLook(kLight, "switched to light");
  expectLegibleWindowButtons("light");
  EXPECT_FALSE(gtkPrefersDark());
  portal.setColourScheme(kPreferDark);
  expectLook(kDark, "switched back to dark");
  EXPECT_TRUE(gtkPrefersDark());

  // No preference leaves GTK's own: the default theme is light, a dark theme is dark.
  portal.setColourScheme(kNoPreference);
  expectLook(kLight, "no preference, the default theme");
  EXPECT_FALSE(gtkPrefersDark());
  g_object_set(gtk_settings_get_default(), "gtk-theme-name", "Adwaita-dark", nullptr);
  expectLook(kDark, "no preference, a dark theme");
  gtk_settings_reset_property(gtk_settings_get_default(), "gtk-theme-name");
  expectLook(kLight, "no preference, the default theme again");
}

TEST_F(DarkAndLight, WithoutAPortalGnomesOwnSettingIsFollowed) {
  // The settings live in this process alone, where the test changes them as the desktop would.
  ASSERT_EQ(g_setenv("GSETTINGS_BACKEND", "memory", TRUE), TRUE);
  GSettingsSchemaSource* source = g_settings_schema_source_get_default();
  g_autoptr(GSettingsSchema) schema =
      source ? g_settings_schema_source_lookup(source, "org.gnome.desktop.interface", TRUE)
             : nullptr;
  ASSERT_TRUE(schema && g_settings_schema_has_key(schema, "color-scheme"))
      << "GNOME's interface settings (gsettings-desktop-schemas) are not installed";
  g_autoptr(GSettings) gnome = g_settings_new("org.gnome.desktop.interface");
  ASSERT_TRUE(g_settings_set_enum(gnome, "color-scheme", kPreferDark));

  buildWindow();
  expectLook(kDark, "GNOME prefers dark at launch");
  EXPECT_TRUE(gtkPrefersDark());
  ASSERT_TRUE(g_settings_set_enum(gnome, "color-scheme", kNoPreference));
  expectLook(kLight, "GNOME's default");
  ASSERT_TRUE(g_settings_set_enum(gnome, "color-scheme", kPreferDark));
  expectLook(kDark, "GNOME prefers dark again");
  ASSERT_TRUE(g_settings_set_enum(gnome, "color-scheme", kPreferLight));
  expectLook(kLight, "GNOME prefers light");
}

// Every page of ours has both looks, and switches between them as it shows. On X11, where a
// picture of the window shows what the user sees, each look of each page is kept in
// build/test-pictures/ (page-NAME-LOOK-x11.png) for people to look at.
TEST_F(DarkAndLight, EveryPageOfOursHasBothLooks) {
  test::FakeSettingsPortal portal(kPreferLight);
  buildWindow();
  auto& controller = program_->controller();
  auto& platform = program_->platform();

  struct Case {
    const char* name;
    std::function<void()> show;
  };
  const Case cases[] = {
      {"starting", [&] { showPage(pages::starting()); }},
      {"connect",
       [&] {
         showPage(SuiteServer::askPage(platform.environment, platform.bundle, "Marlwick Studio",
                                       std::nullopt));
       }},
      {"connecting", [&] { showPage(pages::connecting()); }},
      {"message", [&] { showPage(pages::message(pages::foreignListenerText(test::kStudioPort))); }},
      {"crashed", [&] { showPage(pages::crashed("mwreconnect")); }},
      // Last: the reconnecting page keeps trying, and stays while nothing answers.
      {"reconnecting",
       [&] {
         const std::string base = SuiteServer::base("127.0.0.1", test::kStudioPort);
         controller.reconnect().serverChosen({"127.0.0.1", base});
         ASSERT_TRUE(controller.reconnect().studioLoadFailed(
             {.url = base + "/", .reason = platform::LoadFailure::Refused, .description = ""}));
         ASSERT_TRUE(spinUntil([&] {
           return controller.mainView().shownPage() == pages::Kind::Reconnecting &&
                  program_->bodyText().find("can't reach") != std::string::npos;
         }));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.show();
    for (const auto& [scheme, look] :
         {std::pair{kPreferDark, kDark}, std::pair{kPreferLight, kLight}}) {
      portal.setColourScheme(scheme);
      expectLook(look, std::string(c.name) + " page");
      if (test::onWayland()) continue;
      // Pictured once it holds: the first switch after launch can show one stale frame of
      // the other look a few hundred milliseconds later (the engine's, not the page's).
      EXPECT_TRUE(settled(look)) << c.name;
      const auto picture = test::picturePath(std::string("page-") + c.name + "-" + look.name);
      EXPECT_TRUE(test::takeWindowPicture(program_->window(), picture)) << picture;
      // The page kept its look while it was pictured: the picture shows it too.
      EXPECT_TRUE(shows(look)) << picture;
      EXPECT_EQ(pictured(picture, 8, 8), look.background) << picture;
    }
  }
}

}  // namespace
}  // namespace mw
