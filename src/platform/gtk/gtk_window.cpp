#include <gdk/gdkwayland.h>

#include <cmath>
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
      : app_(app), defaults_(defaults) {
    window_ = GObjectPtr<GtkWidget>::retain(gtk_application_window_new(app.gtkApplication()));
    g_signal_connect(window_.get(), "key-press-event", G_CALLBACK(handleKeyPressFocusFirst),
                     nullptr);
    // A frame change made just before quitting is still written.
    g_signal_connect(app.gtkApplication(), "shutdown",
                     G_CALLBACK(+[](GApplication*, gpointer self) {
                       static_cast<GtkWindowView*>(self)->flushFrameSave();
                     }),
                     this);
    gtk_window_set_default_size(GTK_WINDOW(window_.get()), int(width), int(height));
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
        << "window#mw-main menubar > menuitem:hover { background: #393939; color: #f4f4f4; }";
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
    if (content_) gtk_widget_set_size_request(widgetOf(*content_), minWidth_, minHeight_);
  }
  void setContentView(platform::ContainerView& container) override {
    content_ = &container;
    GtkWidget* child = widgetOf(container);
    if (!child) return;
    if (minWidth_ > 0) gtk_widget_set_size_request(child, minWidth_, minHeight_);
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
        gtk_window_move(gtkWindow(), x, y);
        gtk_window_resize(gtkWindow(), w, h);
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
    gtk_widget_show(window_.get());
    // Typing goes to the content from the start, not only after a click or a Tab.
    if (!gtk_window_get_focus(gtkWindow()) && content_) focusBaseView(*content_);
    gtk_window_present_with_time(gtkWindow(), GDK_CURRENT_TIME);
  }
  bool isVisible() const override { return gtk_widget_get_visible(window_.get()); }

 private:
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
  int minWidth_ = 0, minHeight_ = 0;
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
