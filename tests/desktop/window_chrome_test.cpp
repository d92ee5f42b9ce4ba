// The window's chrome on a real desktop (openbox): one row holding the menu bar and the
// window buttons, the desktop's own title bar where the window may not draw one, and the
// menus reached from the keyboard.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "desktop_display.h"
#include "desktop_support.h"
#include "program_harness.h"
#include "window_manager.h"
#include "window_on_a_desktop.h"

namespace mw {
namespace {

using namespace std::chrono_literals;
using test::pressKeys;
using test::spinUntil;
using test::widgetsOfType;

// A widget's allocation in its top-level window's coordinates.
GdkRectangle inWindow(GtkWidget* widget) {
  GtkAllocation a;
  gtk_widget_get_allocation(widget, &a);
  int x = 0, y = 0;
  gtk_widget_translate_coordinates(widget, gtk_widget_get_toplevel(widget), 0, 0, &x, &y);
  return {x, y, a.width, a.height};
}

bool inside(const GdkRectangle& inner, const GdkRectangle& outer) {
  return inner.x >= outer.x && inner.y >= outer.y &&
         inner.x + inner.width <= outer.x + outer.width &&
         inner.y + inner.height <= outer.y + outer.height;
}

std::string label(GtkWidget* menuItem) {
  const char* text = gtk_menu_item_get_label(GTK_MENU_ITEM(menuItem));
  return text ? text : "";
}

// The open menu of a menu bar item, while it is on screen.
bool menuOpen(GtkWidget* menuItem) {
  GtkWidget* menu = gtk_menu_item_get_submenu(GTK_MENU_ITEM(menuItem));
  return menu && gtk_widget_get_mapped(menu);
}

class WindowChrome : public test::WindowOnADesktop {
 protected:
  void buildWindow() {
    WindowOnADesktop::buildWindow();
    test::spinFor(300ms);  // laid out at its final size
  }

  GtkWidget* window() const { return GTK_WIDGET(program_->window()); }

  GtkWidget* menubar() const {
    const auto found = widgetsOfType(window(), GTK_TYPE_MENU_BAR);
    return found.size() == 1 ? found[0] : nullptr;
  }

  std::vector<GtkWidget*> menubarItems() const {
    std::vector<GtkWidget*> items;
    GList* children = gtk_container_get_children(GTK_CONTAINER(menubar()));
    for (GList* c = children; c; c = c->next) items.push_back(GTK_WIDGET(c->data));
    g_list_free(children);
    return items;
  }
};

TEST_F(WindowChrome, TheMenuBarAndTheWindowButtonsShareOneRowAboveTheContent) {
  buildWindow();
  GtkWidget* titlebar = gtk_window_get_titlebar(program_->window());
  ASSERT_TRUE(titlebar && GTK_IS_HEADER_BAR(titlebar));
  ASSERT_NE(menubar(), nullptr) << "the window should have exactly one menu bar";
  EXPECT_TRUE(gtk_widget_is_ancestor(menubar(), titlebar));

  const GdkRectangle bar = inWindow(titlebar);
  const GdkRectangle menus = inWindow(menubar());
  EXPECT_TRUE(inside(menus, bar)) << "menu bar " << menus.x << "," << menus.y << " " << menus.width
                                  << "x" << menus.height << " in title bar " << bar.x << ","
                                  << bar.y << " " << bar.width << "x" << bar.height;

  // The window buttons stand in the same row, to the right of the menus.
  std::vector<GtkWidget*> buttons;
  for (GtkWidget* button : widgetsOfType(titlebar, GTK_TYPE_BUTTON))
    if (gtk_style_context_has_class(gtk_widget_get_style_context(button), "titlebutton"))
      buttons.push_back(button);
  ASSERT_FALSE(buttons.empty());
  for (GtkWidget* button : buttons) {
    const GdkRectangle b = inWindow(button);
    EXPECT_TRUE(inside(b, bar));
    EXPECT_GT(b.x, menus.x + menus.width);
    EXPECT_LT(b.y, menus.y + menus.height);
    EXPECT_GT(b.y + b.height, menus.y);
  }

  // The menus read as before, the title is the window's (task bars name the program by it)
  // but not drawn, and the content starts right under the one row.
  std::vector<std::string> titles;
  for (GtkWidget* item : menubarItems()) titles.push_back(label(item));
  EXPECT_EQ(titles, (std::vector<std::string>{"_Marlwick Studio", "_Edit", "_View", "_Window"}));
  EXPECT_STREQ(gtk_window_get_title(program_->window()), "Marlwick Studio");
  EXPECT_TRUE(widgetsOfType(titlebar, GTK_TYPE_LABEL).size() ==
              widgetsOfType(menubar(), GTK_TYPE_LABEL).size() + 1)
      << "the title bar should show no text beside the menus";
  EXPECT_EQ(inWindow(GTK_WIDGET(program_->mainWebView())).y, bar.y + bar.height);
}

TEST_F(WindowChrome, TheMenusAreReachedFromTheKeyboard) {
  MW_NEEDS_X11("types F10, arrows and Alt keys through xdotool");
  buildWindow();
  ASSERT_NE(menubar(), nullptr);
  const auto items = menubarItems();
  ASSERT_EQ(items.size(), 4u);

  // F10 opens the first menu, the arrows move along the menu bar, Escape closes.
  ASSERT_TRUE(pressKeys({"F10"}));
  EXPECT_TRUE(spinUntil([&] { return menuOpen(items[0]); }, 10s)) << "F10 opened no menu";
  ASSERT_TRUE(pressKeys({"Right"}));
  EXPECT_TRUE(spinUntil([&] { return menuOpen(items[1]) && !menuOpen(items[0]); }, 10s));
  ASSERT_TRUE(pressKeys({"Escape", "Escape"}));
  EXPECT_TRUE(spinUntil([&] { return !menuOpen(items[1]); }, 10s));

  // Each menu has its mnemonic: Alt and the first letter of its title.
  ASSERT_TRUE(pressKeys({"alt+v"}));
  EXPECT_TRUE(spinUntil([&] { return menuOpen(items[2]); }, 10s)) << "Alt+V opened no menu";
  ASSERT_TRUE(pressKeys({"Escape", "Escape"}));
  EXPECT_TRUE(spinUntil([&] { return !menuOpen(items[2]); }, 10s));
}

TEST_F(WindowChrome, WhereTheWindowMayNotDrawItsTitleBarTheDesktopsShowsTheTitle) {
  MW_NEEDS_X11("GTK_CSD=0 refuses client-side decorations on X11 only");
  setenv("GTK_CSD", "0", 1);
  buildWindow();
  unsetenv("GTK_CSD");
  EXPECT_EQ(gtk_window_get_titlebar(program_->window()), nullptr);
  EXPECT_STREQ(gtk_window_get_title(program_->window()), "Marlwick Studio");

  // The window manager frames the window with its own title bar.
  GdkWindow* native = gtk_widget_get_window(window());
  GdkRectangle frame;
  gdk_window_get_frame_extents(native, &frame);
  int x = 0, y = 0;
  gdk_window_get_origin(native, &x, &y);
  EXPECT_GT(y - frame.y, 10) << "no title bar above the window";

  // The menu bar is the first row of the window, the content under it.
  ASSERT_NE(menubar(), nullptr);
  const GdkRectangle menus = inWindow(menubar());
  EXPECT_EQ(menus.y, 0);
  EXPECT_EQ(inWindow(GTK_WIDGET(program_->mainWebView())).y, menus.y + menus.height);

  ASSERT_TRUE(pressKeys({"F10"}));
  EXPECT_TRUE(spinUntil([&] { return menuOpen(menubarItems()[0]); }, 10s));
}

}  // namespace
}  // namespace mw
