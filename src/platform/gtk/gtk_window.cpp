#include <gdk/gdkwayland.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <sstream>
#include <utility>

#include "platform/gtk/gtk_backend.h"

namespace mw::gtk {

namespace {

// Whether the window may draw its own title bar. The user can refuse it (GTK_CSD=0, which
// GTK itself ignores for a window that brings a title bar of its own), and so can a Wayland
// compositor that draws every window's decorations itself.
bool clientSideDecorationsAllowed(GtkWidget* window) {
  if (g_strcmp0(g_getenv("GTK_CSD"), "0") == 0) return false;
  GdkDisplay* display = gtk_widget_get_display(window);
  if (GDK_IS_WAYLAND_DISPLAY(display) && gdk_wayland_display_prefers_ssd(display)) return false;
  return true;
}

// A rectangle moved and cut so that it lies inside `area` as far as it can: its size is cut
// to the area's, then it is moved in from whichever edge it crosses.
GdkRectangle fitInside(GdkRectangle r, const GdkRectangle& area) {
  r.width = std::min(r.width, area.width);
  r.height = std::min(r.height, area.height);
  r.x = std::clamp(r.x, area.x, area.x + area.width - r.width);
  r.y = std::clamp(r.y, area.y, area.y + area.height - r.height);
  return r;
}

// The work area of the monitor a window at `point` would stand on (the nearest one when the
// point is on none): the monitor less the desktop's panels, in the desktop's logical pixels.
GdkRectangle workAreaAt(GdkDisplay* display, int x, int y) {
  GdkRectangle area{0, 0, 0, 0};
  if (GdkMonitor* monitor = gdk_display_get_monitor_at_point(display, x, y))
    gdk_monitor_get_workarea(monitor, &area);
  return area;
}

// Where GTK centres a new window: the monitor under the pointer, else the primary one.
GdkRectangle workAreaForCentring(GdkDisplay* display) {
  GdkSeat* seat = gdk_display_get_default_seat(display);
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  int x = 0, y = 0;
  if (pointer) {
    gdk_device_get_position(pointer, nullptr, &x, &y);
    return workAreaAt(display, x, y);
  }
  GdkRectangle area{0, 0, 0, 0};
  GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
  if (!monitor) monitor = gdk_display_get_monitor(display, 0);
  if (monitor) gdk_monitor_get_workarea(monitor, &area);
  return area;
}

// A widget's natural height, as it would be laid out.
int naturalHeight(GtkWidget* widget) {
  int minimum = 0, natural = 0;
  if (widget) gtk_widget_get_preferred_height(widget, &minimum, &natural);
  return natural;
}

// Whether the desktop's shell shows the application's menus itself (a global menu bar), in
// which case the window shows none of its own.
bool shellShowsMenubar(GtkWidget* window) {
  gboolean shows = FALSE;
  g_object_get(gtk_widget_get_settings(window), "gtk-shell-shows-menubar", &shows, nullptr);
  return shows;
}

class GtkWindowView : public platform::Window, public NativeWindow {
 public:
  GtkWindowView(GtkApplicationImpl& app, KeyFileDefaults& defaults, double width, double height)
      : app_(app), defaults_(defaults), contentWidth_(int(width)), contentHeight_(int(height)) {
    window_ = GObjectPtr<GtkWidget>::retain(gtk_application_window_new(app.gtkApplication()));
    g_signal_connect(window_.get(), "key-press-event", G_CALLBACK(handleKeyPressFocusFirst),
                     nullptr);
    // A frame change made just before quitting is still written.
    g_signal_connect(app.gtkApplication(), "shutdown",
                     G_CALLBACK(+[](GApplication*, gpointer self) {
                       static_cast<GtkWindowView*>(self)->flushFrameSave();
                     }),
                     this);
    gtk_window_set_icon_name(GTK_WINDOW(window_.get()), kDesktopId);
    // The menu bar and the content, one above the other; the menu bar moves into the title
    // bar when the window draws its own.
    frame_ = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_container_add(GTK_CONTAINER(window_.get()), frame_);
    gtk_widget_show(frame_);
    if (!shellShowsMenubar(window_.get())) {
      // The window shows the application's menus in a menu bar of its own making, so it can
      // place it; the application window's own menu bar row stays off.
      gtk_application_window_set_show_menubar(GTK_APPLICATION_WINDOW(window_.get()), FALSE);
      placeMenubar();
      g_signal_connect(app.gtkApplication(), "notify::menubar",
                       G_CALLBACK(+[](GObject*, GParamSpec*, gpointer self) {
                         static_cast<GtkWindowView*>(self)->placeMenubar();
                       }),
                       this);
    }
    g_signal_connect(
        window_.get(), "delete-event",
        G_CALLBACK(+[](GtkWidget* w, GdkEvent*, gpointer self) -> gboolean {
          auto* view = static_cast<GtkWindowView*>(self);
          // A frame change made just before closing is written while the window still shows it.
          view->flushFrameSave();
          if (view->releasedWhenClosed_) return FALSE;
          gtk_widget_hide(w);  // closing only orders the window out; it comes back on reopen
          return TRUE;
        }),
        this);
  }
  ~GtkWindowView() override {
    app_.forgetWindow(this);
    flushFrameSave();
    g_signal_handlers_disconnect_by_data(window_.get(), this);
    g_signal_handlers_disconnect_by_data(app_.gtkApplication(), this);
    gtk_widget_destroy(window_.get());
  }

  GtkWindow* gtkWindow() const override { return GTK_WINDOW(window_.get()); }

  void setTitle(const std::string& title) override {
    title_ = title;
    gtk_window_set_title(gtkWindow(), title.c_str());
    if (titlebar_) gtk_header_bar_set_title(GTK_HEADER_BAR(titlebar_), title.c_str());
  }
  // A transparent title bar is one row of chrome, as GNOME's applications have it: a header
  // bar in the window's own colour that holds the menu bar and the window buttons, with the
  // content right under it. Where the window may not draw its own title bar, the desktop's
  // title bar stays, with the menu bar under it.
  void setTitlebarAppearsTransparent(bool transparent) override {
    if (!transparent || titlebar_ || !clientSideDecorationsAllowed(window_.get())) return;
    GtkWidget* bar = gtk_header_bar_new();
    gtk_header_bar_set_show_close_button(GTK_HEADER_BAR(bar), TRUE);
    gtk_widget_set_name(bar, "mw-titlebar");
    // The window takes its title from its header bar, so the bar carries it too (the task
    // bar and window lists still name the program).
    gtk_header_bar_set_title(GTK_HEADER_BAR(bar), title_.c_str());
    gtk_window_set_titlebar(gtkWindow(), bar);
    gtk_widget_show(bar);
    titlebar_ = bar;
    placeMenubar();
  }
  // Hidden in the header bar, where the menu bar stands instead; a title bar the desktop
  // draws shows the title, as the desktop's title bars all do.
  void setTitleHidden(bool hidden) override {
    if (!hidden || !titlebar_) return;
    GtkWidget* empty = gtk_label_new(nullptr);
    gtk_header_bar_set_custom_title(GTK_HEADER_BAR(titlebar_), empty);
    gtk_widget_show(empty);
  }
  void setBackgroundColor(platform::Color c) override {
    auto channel = [](double v) { return int(std::lround(v * 255)); };
    std::ostringstream css;
    css << "window#mw-main, #mw-titlebar { background: rgba(" << channel(c.red) << ","
        << channel(c.green) << "," << channel(c.blue) << "," << c.alpha
        << "); background-image: none; border: none; box-shadow: none; }"
        << "window#mw-main menubar { background: transparent; color: #c6c6c6; }"
        << "window#mw-main menubar > menuitem:hover { background: #393939; color: #f4f4f4; }"
        // The bar keeps the window's dark colour whichever variant of the theme the desktop
        // asks for, so its window buttons are drawn light in both, as a dark theme draws them.
        << "#mw-titlebar button.titlebutton { color: #c6c6c6; background: none; border: none;"
           " box-shadow: none; -gtk-icon-shadow: none; }"
        << "#mw-titlebar button.titlebutton:hover { background: #393939; color: #f4f4f4; }"
        << "#mw-titlebar button.titlebutton:active { background: #525252; color: #f4f4f4; }"
        << "#mw-titlebar button.titlebutton:backdrop { color: #8d8d8d; }";
    GtkCssProvider* provider = gtk_css_provider_new();
    gtk_css_provider_load_from_data(provider, css.str().c_str(), -1, nullptr);
    gtk_style_context_add_provider_for_screen(gtk_widget_get_screen(window_.get()),
                                              GTK_STYLE_PROVIDER(provider),
                                              GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(provider);
    gtk_widget_set_name(window_.get(), "mw-main");
  }
  void setMinSize(double width, double height) override {
    minWidth_ = int(width);
    minHeight_ = int(height);
    applyMinimum();
  }
  void setContentView(platform::ContainerView& container) override {
    content_ = &container;
    GtkWidget* child = widgetOf(container);
    if (!child) return;
    applyMinimum();
    gtk_box_pack_end(GTK_BOX(frame_), child, TRUE, TRUE, 0);
  }
  platform::ContainerView* contentView() override { return content_; }
  void center() override { gtk_window_set_position(gtkWindow(), GTK_WIN_POS_CENTER); }

  void setFrameAutosaveName(const std::string& name) override {
    frameName_ = name;
    if (auto saved = defaults_.windowFrame(name)) {
      std::istringstream in(*saved);
      int x, y, w, h;
      if (in >> x >> y >> w >> h && w > 0 && h > 0) {
        gtk_window_set_position(gtkWindow(), GTK_WIN_POS_NONE);
        savedFrame_ = GdkRectangle{x, y, w, h};
      }
    }
    g_signal_connect(window_.get(), "configure-event",
                     G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
                       static_cast<GtkWindowView*>(self)->scheduleFrameSave();
                       return FALSE;
                     }),
                     this);
  }
  void setReleasedWhenClosed(bool released) override { releasedWhenClosed_ = released; }
  void makeKeyAndOrderFront() override {
    if (!placed_) placeOnScreen();
    gtk_widget_show(window_.get());
    // Typing goes to the content from the start, not only after a click or a Tab.
    if (!gtk_window_get_focus(gtkWindow()) && content_) focusBaseView(*content_);
    gtk_window_present_with_time(gtkWindow(), GDK_CURRENT_TIME);
  }
  bool isVisible() const override { return gtk_widget_get_visible(window_.get()); }

 private:
  // The height the window's own chrome adds above what GTK counts as the window's size: the
  // header bar, where the window draws its title bar. (A menu bar row of its own is part of
  // that size; the desktop's title bar is measured once it is there.)
  int titlebarHeight() const { return titlebar_ ? naturalHeight(titlebar_) : 0; }
  int menubarRowHeight() const { return menubar_ && !titlebar_ ? naturalHeight(menubar_) : 0; }

  // The first size and place, before the window is first shown. The content area has its
  // given size, under the menu bar; a frame saved by an earlier run replaces it. Either way
  // the window is cut to the work area of its monitor and moved into it: the saved frame may
  // come from another monitor, or from another scale.
  void placeOnScreen() {
    placed_ = true;
    GdkDisplay* display = gtk_widget_get_display(window_.get());
    const int chrome = titlebarHeight();
    GdkRectangle want{0, 0, contentWidth_, contentHeight_ + menubarRowHeight()};
    GdkRectangle area;
    if (savedFrame_) {
      want = *savedFrame_;
      area = workAreaAt(display, want.x + want.width / 2, want.y + want.height / 2);
    } else {
      area = workAreaForCentring(display);
    }
    if (area.width <= 0 || area.height <= 0) {
      gtk_window_set_default_size(gtkWindow(), want.width, want.height);
      return;
    }
    workArea_ = area;
    applyMinimum();
    // Sizes here leave the header bar out, as GTK counts them; the work area holds it too.
    GdkRectangle outer = fitInside({want.x, want.y, want.width, want.height + chrome}, area);
    gtk_window_set_default_size(gtkWindow(), outer.width, outer.height - chrome);
    if (savedFrame_) gtk_window_move(gtkWindow(), outer.x, outer.y);
    // The desktop's own title bar and borders are known once the window is on screen.
    mapHandler_ =
        g_signal_connect(window_.get(), "map-event",
                         G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
                           static_cast<GtkWindowView*>(self)->fitDecoratedFrame();
                           return FALSE;
                         }),
                         this);
  }

  // Once the window is on screen with the desktop's decorations (a title bar, or only a
  // border): if the whole frame does not fit its work area, the window is made smaller by
  // the difference and moved in.
  void fitDecoratedFrame() {
    if (mapHandler_) g_signal_handler_disconnect(window_.get(), std::exchange(mapHandler_, 0ul));
    GdkWindow* native = gtk_widget_get_window(window_.get());
    if (!native || !workArea_) return;
    // A window that draws its own title bar on a compositing desktop has an invisible
    // shadow around it, which need not fit; its visible frame was fitted before it showed.
    if (titlebar_ && gdk_screen_is_composited(gtk_widget_get_screen(window_.get()))) return;
    GdkRectangle frame;
    gdk_window_get_frame_extents(native, &frame);
    const GdkRectangle fitted = fitInside(frame, *workArea_);
    if (fitted.x == frame.x && fitted.y == frame.y && fitted.width == frame.width &&
        fitted.height == frame.height)
      return;
    // The decorations keep their size; the window gives up what does not fit.
    GdkRectangle decorations{0, 0, frame.width, frame.height};
    int width = 0, height = 0;
    gtk_window_get_size(gtkWindow(), &width, &height);
    decorations.width -= width;
    decorations.height -= height;
    workArea_->width -= decorations.width;
    workArea_->height -= decorations.height;
    applyMinimum();
    int x = 0, y = 0;
    gtk_window_get_position(gtkWindow(), &x, &y);
    gtk_window_move(gtkWindow(), x + fitted.x - frame.x, y + fitted.y - frame.y);
    gtk_window_resize(gtkWindow(), fitted.width - decorations.width,
                      fitted.height - decorations.height);
  }

  // The content may not be made smaller than its minimum size, except where the work area
  // itself is smaller: a window larger than the screen could not be used at all.
  void applyMinimum() {
    GtkWidget* child = content_ ? widgetOf(*content_) : nullptr;
    if (!child || minWidth_ <= 0) return;
    int width = minWidth_, height = minHeight_;
    if (workArea_) {
      width = std::min(width, workArea_->width);
      height = std::min(height, workArea_->height - titlebarHeight() - menubarRowHeight());
    }
    gtk_widget_set_size_request(child, std::max(width, 1), std::max(height, 1));
  }

  // Makes the menu bar from the application's menus and puts it where it belongs: at the
  // start of the header bar, or in a row of its own above the content. Made again when the
  // application's menus change.
  void placeMenubar() {
    if (menubar_) gtk_widget_destroy(std::exchange(menubar_, nullptr));
    GMenuModel* model = gtk_application_get_menubar(app_.gtkApplication());
    if (!model) return;
    menubar_ = gtk_menu_bar_new_from_model(model);
    gtk_widget_set_name(menubar_, "mw-menubar");
    if (titlebar_) {
      gtk_widget_set_valign(menubar_, GTK_ALIGN_CENTER);
      gtk_header_bar_pack_start(GTK_HEADER_BAR(titlebar_), menubar_);
    } else {
      gtk_box_pack_start(GTK_BOX(frame_), menubar_, FALSE, FALSE, 0);
    }
    gtk_widget_show(menubar_);
  }

  // A drag sends a stream of configure events; the frame is written once it settles.
  void scheduleFrameSave() {
    if (saveSource_) g_source_remove(saveSource_);
    saveSource_ = g_timeout_add(
        300,
        [](gpointer self) -> gboolean {
          auto* view = static_cast<GtkWindowView*>(self);
          view->saveSource_ = 0;
          view->saveFrame();
          return G_SOURCE_REMOVE;
        },
        this);
  }
  void flushFrameSave() {
    if (!saveSource_) return;
    g_source_remove(std::exchange(saveSource_, 0u));
    saveFrame();
  }
  void saveFrame() {
    if (frameName_.empty() || !gtk_widget_get_visible(window_.get())) return;
    int x, y, w, h;
    gtk_window_get_position(gtkWindow(), &x, &y);
    gtk_window_get_size(gtkWindow(), &w, &h);
    std::ostringstream out;
    out << x << ' ' << y << ' ' << w << ' ' << h;
    if (out.str() != lastSaved_) {
      lastSaved_ = out.str();
      defaults_.setWindowFrame(frameName_, lastSaved_);
    }
  }

  GtkApplicationImpl& app_;
  KeyFileDefaults& defaults_;
  GObjectPtr<GtkWidget> window_;
  GtkWidget* frame_ = nullptr;     // owned by the window: the menu bar row and the content
  GtkWidget* titlebar_ = nullptr;  // owned by the window
  GtkWidget* menubar_ = nullptr;   // owned by the header bar or the frame
  std::string title_;
  platform::ContainerView* content_ = nullptr;
  int contentWidth_, contentHeight_;  // the content's first size
  int minWidth_ = 0, minHeight_ = 0;
  // The frame an earlier run saved, to be applied when the window is first shown.
  std::optional<GdkRectangle> savedFrame_;
  // The work area the window was fitted into, less the desktop's decorations once known.
  std::optional<GdkRectangle> workArea_;
  bool placed_ = false;
  gulong mapHandler_ = 0;
  bool releasedWhenClosed_ = true;
  std::string frameName_;
  std::string lastSaved_;
  guint saveSource_ = 0;
};

}  // namespace

std::unique_ptr<platform::Window> makeGtkWindow(GtkApplicationImpl& app, KeyFileDefaults& defaults,
                                                double width, double height) {
  return std::make_unique<GtkWindowView>(app, defaults, width, height);
}

}  // namespace mw::gtk
