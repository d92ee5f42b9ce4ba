#include <cmath>
#include <sstream>
#include <utility>

#include "platform/gtk/gtk_backend.h"

namespace mw::gtk {

// Fades a widget's opacity with a frame-rate timeout and calls `done` once at the end. The
// animation keeps its own reference to the widget.
void animateOpacity(GtkWidget* widget, double to, double seconds, std::function<void()> done) {
  struct Animation {
    GObjectPtr<GtkWidget> widget;
    double from, to;
    gint64 start, length;
    std::function<void()> done;
  };
  auto* a = new Animation{GObjectPtr<GtkWidget>::retain(widget), gtk_widget_get_opacity(widget),
                          to, g_get_monotonic_time(),
                          std::max<gint64>(1, static_cast<gint64>(seconds * 1e6)), std::move(done)};
  g_timeout_add_full(
      G_PRIORITY_DEFAULT, 16,
      [](gpointer data) -> gboolean {
        auto* a = static_cast<Animation*>(data);
        const double t =
            std::min(1.0, double(g_get_monotonic_time() - a->start) / double(a->length));
        gtk_widget_set_opacity(a->widget.get(), a->from + (a->to - a->from) * t);
        if (t < 1.0) return G_SOURCE_CONTINUE;
        auto done = std::move(a->done);
        if (done) done();
        return G_SOURCE_REMOVE;
      },
      a, [](gpointer data) { delete static_cast<Animation*>(data); });
}

namespace {

GtkWidget* widgetOf(platform::View& view) {
  auto* w = dynamic_cast<WidgetView*>(&view);
  return w ? w->widget() : nullptr;
}

class GtkContainerView;
void focusBaseView(platform::ContainerView& container);

// ---- container ----

class GtkContainerView : public platform::ContainerView, public WidgetView {
 public:
  GtkContainerView(double width, double height)
      : overlay_(GObjectPtr<GtkWidget>::retain(gtk_overlay_new())) {
    // The content never gets smaller than the window's minimum content size; its first
    // size is the window's default size.
    (void)width;
    (void)height;
    gtk_widget_set_name(overlay_.get(), "mw-content");
    gtk_widget_show(overlay_.get());
  }
  GtkWidget* widget() const override { return overlay_.get(); }
  void animateAlpha(double alpha, double seconds, std::function<void()> done) override {
    animateOpacity(overlay_.get(), alpha, seconds, std::move(done));
  }
  bool paintLayerWithWindowBackground() override {
    gtk_style_context_add_class(gtk_widget_get_style_context(overlay_.get()), "background");
    return true;
  }
  void addFillingSubview(platform::View& view) override {
    GtkWidget* child = widgetOf(view);
    if (!child) return;
    gtk_widget_set_hexpand(child, TRUE);
    gtk_widget_set_vexpand(child, TRUE);
    if (!gtk_bin_get_child(GTK_BIN(overlay_.get()))) {
      gtk_container_add(GTK_CONTAINER(overlay_.get()), child);
    } else {
      // Later subviews lie above earlier ones and cover the whole content.
      gtk_overlay_add_overlay(GTK_OVERLAY(overlay_.get()), child);
      auto* shown = dynamic_cast<WidgetView*>(&view);
      gtk_overlay_set_overlay_pass_through(GTK_OVERLAY(overlay_.get()), child,
                                           shown && !shown->showsContent());
    }
    gtk_widget_show(child);
  }
  void removeSubview(platform::View& view) override {
    GtkWidget* child = widgetOf(view);
    if (!child || gtk_widget_get_parent(child) != overlay_.get()) return;
    gtk_container_remove(GTK_CONTAINER(overlay_.get()), child);
    // A subview that goes (the intro overlay) takes the keyboard focus with it when it had
    // it; the view below has it again, so typing reaches the page at once.
    GtkWidget* toplevel = gtk_widget_get_toplevel(overlay_.get());
    if (GTK_IS_WINDOW(toplevel) && !gtk_window_get_focus(GTK_WINDOW(toplevel))) focusBase();
  }
  // Gives the keyboard focus to the first subview, the one every later one lies above.
  void focusBase() {
    if (GtkWidget* base = gtk_bin_get_child(GTK_BIN(overlay_.get()))) gtk_widget_grab_focus(base);
  }

 private:
  GObjectPtr<GtkWidget> overlay_;  // sunk and held: the window holds another while shown
};

void focusBaseView(platform::ContainerView& container) {
  if (auto* gtkContainer = dynamic_cast<GtkContainerView*>(&container)) gtkContainer->focusBase();
}

// ---- window ----

class GtkWindowView : public platform::Window {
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
    gtk_window_set_icon_name(GTK_WINDOW(window_.get()), "app.marlwick.studio");
    g_signal_connect(window_.get(), "delete-event", G_CALLBACK(+[](GtkWidget* w, GdkEvent*,
                                                                   gpointer self) -> gboolean {
      auto* view = static_cast<GtkWindowView*>(self);
      // A frame change made just before closing is written while the window still shows it.
      view->flushFrameSave();
      if (view->releasedWhenClosed_) return FALSE;
      gtk_widget_hide(w);  // closing only orders the window out; it comes back on reopen
      return TRUE;
    }), this);
  }
  ~GtkWindowView() override {
    flushFrameSave();
    g_signal_handlers_disconnect_by_data(window_.get(), this);
    g_signal_handlers_disconnect_by_data(app_.gtkApplication(), this);
    gtk_widget_destroy(window_.get());
  }

  GtkWindow* gtkWindow() const { return GTK_WINDOW(window_.get()); }

  void setTitle(const std::string& title) override {
    title_ = title;
    gtk_window_set_title(gtkWindow(), title.c_str());
    if (titlebar_) gtk_header_bar_set_title(GTK_HEADER_BAR(titlebar_), title.c_str());
  }
  void setTitlebarAppearsTransparent(bool transparent) override {
    if (!transparent) return;
    // A header bar in the window's own colour, with no title of its own: the content starts
    // right under the window controls.
    GtkWidget* bar = gtk_header_bar_new();
    gtk_header_bar_set_show_close_button(GTK_HEADER_BAR(bar), TRUE);
    gtk_widget_set_name(bar, "mw-titlebar");
    // The window takes its title from its header bar, so the bar carries it too (the task
    // bar and window lists still name the program); the custom title hides it on screen.
    gtk_header_bar_set_title(GTK_HEADER_BAR(bar), title_.c_str());
    gtk_window_set_titlebar(gtkWindow(), bar);
    gtk_widget_show(bar);
    titlebar_ = bar;
  }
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
    gtk_container_add(GTK_CONTAINER(window_.get()), child);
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
  GtkWidget* titlebar_ = nullptr;  // owned by the window
  std::string title_;
  platform::ContainerView* content_ = nullptr;
  int minWidth_ = 0, minHeight_ = 0;
  bool releasedWhenClosed_ = true;
  std::string frameName_;
  std::string lastSaved_;
  guint saveSource_ = 0;
};

}  // namespace

// Web views are in gtk_web_view.cpp.
std::unique_ptr<platform::WebView> makeGtkWebView(WebEngine& engine, GtkApplicationImpl& app,
                                                  const platform::WebViewOptions& options);

std::unique_ptr<platform::Window> GtkViewFactory::makeWindow(double width, double height) {
  auto window = std::make_unique<GtkWindowView>(app_, defaults_, width, height);
  if (!app_.mainWindow()) app_.setMainWindow(window->gtkWindow());
  return window;
}

std::unique_ptr<platform::ContainerView> GtkViewFactory::makeContainerView(double width,
                                                                           double height) {
  return std::make_unique<GtkContainerView>(width, height);
}

std::unique_ptr<platform::WebView> GtkViewFactory::makeWebView(
    const platform::WebViewOptions& options) {
  return makeGtkWebView(engine_, app_, options);
}

}  // namespace mw::gtk
