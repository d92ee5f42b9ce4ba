/*
 * Reads colours and pictures back from whichever display the desktop session runs. Each helper
 * asks onWayland, which uses the environment alone, and then picks a path. On X11 the pixels come
 * back from the X server. On Wayland the window paints itself through cairo, or
 * weston-screenshooter is spawned for the whole screen. colourShownAt first turns a widget's point
 * into its toplevel's coordinates for either reader. areaOfColour scans a saved PNG for a colour's
 * bounding box, and picturePath gives each display its own file name.
 */
#include "desktop_display.h"

#include <cairo.h>

#include <algorithm>
#include <string>

#include "desktop_support.h"

namespace mw::test {

namespace fs = std::filesystem;

// When GDK_BACKEND is set it decides alone, so "wayland,x11" counts as Wayland and "x11" does not;
// without it, a Wayland socket counts only when DISPLAY is absent, so a session naming both is
// taken as X11.
bool onWayland() {
  // GTK follows GDK_BACKEND first; the session sets it along with the display it started.
  const char* backend = g_getenv("GDK_BACKEND");
  if (backend) return g_str_has_prefix(backend, "wayland");
  return g_getenv("WAYLAND_DISPLAY") && !g_getenv("DISPLAY");
}

// gdk_display_get_default is null before a display is opened, and a seat may lack a keyboard
// device; either way the answer is false.
bool displayHasKeyboard() {
  GdkDisplay* display = gdk_display_get_default();
  GdkSeat* seat = display ? gdk_display_get_default_seat(display) : nullptr;
  return seat && gdk_seat_get_keyboard(seat);
}

namespace {

// Reads the 1×1 region at a toplevel-relative point; a null pixbuf gives the {-1, -1, -1}
// sentinel, and only the first three bytes, the pixel's RGB, are used.
std::array<int, 3> readFromScreen(GtkWidget* top, int x, int y) {
  g_autoptr(GdkPixbuf) pixel = gdk_pixbuf_get_from_window(gtk_widget_get_window(top), x, y, 1, 1);
  if (!pixel) return {-1, -1, -1};
  const guchar* p = gdk_pixbuf_read_pixels(pixel);
  return {p[0], p[1], p[2]};
}

std::array<int, 3> paintedByTheWindow(GtkWidget* top, int x, int y) {
  // The whole window is painted, without a clip: the web view paints nothing into a picture
  // or a clip smaller than itself.
  const int width = gtk_widget_get_allocated_width(top);
  const int height = gtk_widget_get_allocated_height(top);
  // Bounds are checked against the allocation before the surface is made, so the row and x
  // indexing below stays inside the buffer.
  if (x < 0 || y < 0 || x >= width || y >= height) return {-1, -1, -1};
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
  cairo_t* cr = cairo_create(surface);
  gtk_widget_draw(top, cr);
  cairo_destroy(cr);
  cairo_surface_flush(surface);
  std::array<int, 3> colour{-1, -1, -1};
  if (cairo_surface_status(surface) == CAIRO_STATUS_SUCCESS) {
    // A premultiplied ARGB pixel in native byte order; the window is opaque where it shows
    // content, so its components are the colour itself.
    const unsigned char* row =
        cairo_image_surface_get_data(surface) + y * cairo_image_surface_get_stride(surface);
    // Read as a native-order 32-bit word, red is bits 16–23 on any byte order: 0xff3366cc gives
    // {51, 102, 204}.
    const auto argb = reinterpret_cast<const guint32*>(row)[x];
    colour = {static_cast<int>((argb >> 16) & 0xff), static_cast<int>((argb >> 8) & 0xff),
              static_cast<int>(argb & 0xff)};
  }
  cairo_surface_destroy(surface);
  return colour;
}

}  // namespace

// Both readers expect toplevel coordinates; a widget outside a realized GtkWindow, or one GTK
// cannot translate, gives the sentinel instead.
std::array<int, 3> colourShownAt(GtkWidget* widget, int x, int y) {
  GtkWidget* top = gtk_widget_get_toplevel(widget);
  if (!GTK_IS_WINDOW(top) || !gtk_widget_get_window(top)) return {-1, -1, -1};
  int wx = 0, wy = 0;
  if (!gtk_widget_translate_coordinates(widget, top, x, y, &wx, &wy)) return {-1, -1, -1};
  return onWayland() ? paintedByTheWindow(top, wx, wy) : readFromScreen(top, wx, wy);
}

bool takeScreenPicture(const fs::path& file) {
  if (!onWayland()) {
    GdkWindow* root = gdk_get_default_root_window();
    if (!root) return false;
    g_autoptr(GdkPixbuf) picture = gdk_pixbuf_get_from_window(
        root, 0, 0, gdk_window_get_width(root), gdk_window_get_height(root));
    return picture && gdk_pixbuf_save(picture, file.c_str(), "png", nullptr, nullptr);
  }
  // The screenshooter names its picture by the time of day, in the folder it runs in: a
  // folder of its own keeps that name from mattering.
  std::string folder = (fs::temp_directory_path() / "screen-XXXXXX").string();
  // g_mkdtemp rewrites the XXXXXX in the string's own buffer, so `folder` then names the folder it
  // created.
  if (!g_mkdtemp(folder.data())) return false;
  const gchar* argv[] = {"weston-screenshooter", nullptr};
  gint status = -1;
  // True only when the spawn worked and the tool exited with status 0; otherwise no file is looked
  // for.
  const bool ran =
      g_spawn_sync(folder.c_str(), const_cast<gchar**>(argv), nullptr,
                   static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_STDOUT_TO_DEV_NULL),
                   nullptr, nullptr, nullptr, nullptr, &status, nullptr) &&
      g_spawn_check_wait_status(status, nullptr);
  bool taken = false;
  std::error_code error;
  // The first .png found is copied; with `error` shared, a listing that fails just ends the loop
  // and taken stays false.
  if (ran)
    for (const auto& entry : fs::directory_iterator(folder, error))
      if (entry.path().extension() == ".png") {
        taken = fs::copy_file(entry.path(), file, fs::copy_options::overwrite_existing, error);
        break;
      }
  fs::remove_all(folder, error);
  return taken;
}

bool takeWindowPicture(GtkWindow* window, const fs::path& file) {
  GtkWidget* widget = GTK_WIDGET(window);
  GdkWindow* native = gtk_widget_get_window(widget);
  if (!native) return false;
  if (!onWayland()) {
    GdkRectangle frame;
    // The frame extents include the window manager's decorations, in root coordinates, so the root
    // window is cropped to exactly that frame.
    gdk_window_get_frame_extents(native, &frame);
    g_autoptr(GdkPixbuf) picture = gdk_pixbuf_get_from_window(
        gdk_get_default_root_window(), frame.x, frame.y, frame.width, frame.height);
    return picture && gdk_pixbuf_save(picture, file.c_str(), "png", nullptr, nullptr);
  }
  // Here the picture is the window's allocation, painted as the window paints itself; success
  // means cairo wrote the PNG.
  cairo_surface_t* surface =
      cairo_image_surface_create(CAIRO_FORMAT_ARGB32, gtk_widget_get_allocated_width(widget),
                                 gtk_widget_get_allocated_height(widget));
  cairo_t* cr = cairo_create(surface);
  gtk_widget_draw(widget, cr);
  cairo_destroy(cr);
  const bool written = cairo_surface_write_to_png(surface, file.c_str()) == CAIRO_STATUS_SUCCESS;
  cairo_surface_destroy(surface);
  return written;
}

fs::path picturePath(const std::string& name) {
  const fs::path folder = fs::path(MW_BINARY_DIR) / "test-pictures";
  std::error_code ignored;
  // Creation errors are ignored; for the name "dialog" on Wayland the result is
  // test-pictures/dialog-wayland.png.
  fs::create_directories(folder, ignored);
  return folder / (name + (onWayland() ? "-wayland.png" : "-x11.png"));
}

std::optional<PictureArea> areaOfColour(const fs::path& picture, std::array<int, 3> colour) {
  g_autoptr(GdkPixbuf) pixels = gdk_pixbuf_new_from_file(picture.c_str(), nullptr);
  // Only 8-bit samples are scanned; RGB and RGBA both work, since the stride and channel count
  // place each pixel and only its first three channels are compared.
  if (!pixels || gdk_pixbuf_get_bits_per_sample(pixels) != 8) return std::nullopt;
  const int channels = gdk_pixbuf_get_n_channels(pixels);
  const int stride = gdk_pixbuf_get_rowstride(pixels);
  const guchar* data = gdk_pixbuf_read_pixels(pixels);
  std::optional<PictureArea> area;
  // A channel may be off by a step or two after the window's and the compositor's blending.
  auto near = [](int a, int b) { return a - b <= 2 && b - a <= 2; };
  for (int y = 0; y < gdk_pixbuf_get_height(pixels); ++y) {
    for (int x = 0; x < gdk_pixbuf_get_width(pixels); ++x) {
      const guchar* p = data + y * stride + x * channels;
      if (!near(p[0], colour[0]) || !near(p[1], colour[1]) || !near(p[2], colour[2])) continue;
      // The first match opens the area; later ones widen it, so matches at (10, 4) and (3, 7) give
      // left 3, top 4, right 10, bottom 7.
      if (!area) {
        area = PictureArea{x, y, x, y};
        continue;
      }
      area->left = std::min(area->left, x);
      area->right = std::max(area->right, x);
      area->top = std::min(area->top, y);
      area->bottom = std::max(area->bottom, y);
    }
  }
  return area;
}

}  // namespace mw::test
