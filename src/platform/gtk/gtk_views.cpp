#include <algorithm>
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
  auto* a = new Animation{GObjectPtr<GtkWidget>::retain(widget),
                          gtk_widget_get_opacity(widget),
                          to,
                          g_get_monotonic_time(),
                          std::max<gint64>(1, static_cast<gint64>(seconds * 1e6)),
                          std::move(done)};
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

GdkRGBA windowBackgroundColour(GtkWidget* widget) {
  // Asked of the style as it would style a plain window of this screen: the program's own
  // window has a colour of its own.
  GtkWidgetPath* path = gtk_widget_path_new();
  gtk_widget_path_append_type(path, GTK_TYPE_WINDOW);
  gtk_widget_path_iter_add_class(path, -1, GTK_STYLE_CLASS_BACKGROUND);
  GtkStyleContext* context = gtk_style_context_new();
  gtk_style_context_set_path(context, path);
  gtk_style_context_set_screen(context, gtk_widget_get_screen(widget));
  GdkRGBA* found = nullptr;
  gtk_style_context_get(context, GTK_STATE_FLAG_NORMAL, GTK_STYLE_PROPERTY_BACKGROUND_COLOR, &found,
                        nullptr);
  GdkRGBA colour{1, 1, 1, 1};
  if (found && found->alpha > 0) colour = *found;
  if (found) gdk_rgba_free(found);
  g_object_unref(context);
  gtk_widget_path_unref(path);
  return colour;
}

GtkWidget* widgetOf(platform::View& view) {
  auto* w = dynamic_cast<WidgetView*>(&view);
  return w ? w->widget() : nullptr;
}

namespace {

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
  ~GtkContainerView() override { hideBanner(); }
  GtkWidget* widget() const override { return overlay_.get(); }
  void animateAlpha(double alpha, double seconds, std::function<void()> done) override {
    animateOpacity(overlay_.get(), alpha, seconds, std::move(done));
  }
  // An overlay paints no background of its own, whatever its style says; it is painted here,
  // beneath its children, so the window's first frame already shows the window colour.
  bool paintLayerWithWindowBackground() override {
    gtk_style_context_add_class(gtk_widget_get_style_context(overlay_.get()),
                                GTK_STYLE_CLASS_BACKGROUND);
    if (!paintsBackground_) {
      paintsBackground_ = true;
      g_signal_connect(overlay_.get(), "draw",
                       G_CALLBACK(+[](GtkWidget* widget, cairo_t* cr, gpointer) -> gboolean {
                         gtk_render_background(gtk_widget_get_style_context(widget), cr, 0, 0,
                                               gtk_widget_get_allocated_width(widget),
                                               gtk_widget_get_allocated_height(widget));
                         return FALSE;
                       }),
                       nullptr);
    }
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
      // A banner stays above whatever comes after it.
      if (banner_) gtk_overlay_reorder_overlay(GTK_OVERLAY(overlay_.get()), banner_, -1);
    }
    gtk_widget_show(child);
  }
  void showBanner(const platform::Banner& banner) override {
    hideBanner();
    pressed_ = banner.pressed;
    // The desktop's own info bar, along the top of the content; the page under it keeps its
    // size and what it shows.
    banner_ = gtk_info_bar_new();
    gtk_info_bar_set_message_type(GTK_INFO_BAR(banner_), GTK_MESSAGE_WARNING);
    gtk_widget_set_valign(banner_, GTK_ALIGN_START);
    gtk_widget_set_halign(banner_, GTK_ALIGN_FILL);
    GtkWidget* text = gtk_label_new(banner.text.c_str());
    gtk_label_set_xalign(GTK_LABEL(text), 0);
    gtk_label_set_line_wrap(GTK_LABEL(text), TRUE);
    gtk_container_add(GTK_CONTAINER(gtk_info_bar_get_content_area(GTK_INFO_BAR(banner_))), text);
    gtk_info_bar_add_button(GTK_INFO_BAR(banner_), banner.button.c_str(), GTK_RESPONSE_OK);
    g_signal_connect(banner_, "response", G_CALLBACK(+[](GtkInfoBar*, gint, gpointer self) {
                       auto* container = static_cast<GtkContainerView*>(self);
                       // A copy: the handler may hide the banner, and its callback with it.
                       if (auto pressed = container->pressed_) pressed();
                     }),
                     this);
    gtk_overlay_add_overlay(GTK_OVERLAY(overlay_.get()), banner_);
    gtk_widget_show_all(banner_);
  }
  void hideBanner() override {
    if (!banner_) return;
    g_signal_handlers_disconnect_by_data(banner_, this);
    gtk_container_remove(GTK_CONTAINER(overlay_.get()), std::exchange(banner_, nullptr));
    pressed_ = nullptr;
  }
  void removeSubview(platform::View& view) override {
    GtkWidget* child = widgetOf(view);
    if (!child || gtk_widget_get_parent(child) != overlay_.get()) return;
    gtk_container_remove(GTK_CONTAINER(overlay_.get()), child);
    // A subview that goes (the intro overlay) takes the keyboard focus with it when it had
    // it; the view below has it again, so typing reaches the page at once.
    GtkWidget* toplevel = gtk_widget_get_toplevel(overlay_.get());
    if (GTK_IS_WINDOW(toplevel) && !gtk_window_get_focus(GTK_WINDOW(toplevel)))
      focusBaseView(*this);
  }

 private:
  GObjectPtr<GtkWidget> overlay_;  // sunk and held: the window holds another while shown
  GtkWidget* banner_ = nullptr;    // owned by the overlay while shown
  std::function<void()> pressed_;
  bool paintsBackground_ = false;
};

}  // namespace

// The first subview is the one every later one lies above: the overlay's own child.
GtkWidget* baseSubview(platform::ContainerView& container) {
  GtkWidget* overlay = widgetOf(container);
  return overlay && GTK_IS_BIN(overlay) ? gtk_bin_get_child(GTK_BIN(overlay)) : nullptr;
}

void focusBaseView(platform::ContainerView& container) {
  if (GtkWidget* base = baseSubview(container)) gtk_widget_grab_focus(base);
}

std::unique_ptr<platform::Window> GtkViewFactory::makeWindow(double width, double height) {
  return makeGtkWindow(app_, defaults_, width, height);
}

std::unique_ptr<platform::ContainerView> GtkViewFactory::makeContainerView(double width,
                                                                           double height) {
  return std::make_unique<GtkContainerView>(width, height);
}

std::unique_ptr<platform::WebView> GtkViewFactory::makeWebView(
    const platform::WebViewOptions& options) {
  return makeGtkWebView(engine_, options);
}

}  // namespace mw::gtk
