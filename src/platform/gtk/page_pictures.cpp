#include <pango/pangocairo.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "platform/gtk/gtk_backend.h"

// Pictures of the program's first pages, painted with cairo and Pango for the frames before a
// page's own first frame: the same boxes, colours, type and spacing, laid out as the engine
// lays out the page, so that the page's frame replaces its picture without a jump. The
// measures below are the pages' CSS: the intro's card (resources/bundle/intro.html) and the
// starting page (src/web/pages.cpp). Keep them in step.

namespace mw::gtk {

namespace {

// ---- the intro's card

constexpr double kContentWidth = 240;  // .plate width
constexpr double kPadTop = 44, kPadSide = 64, kPadBottom = 38;
constexpr double kRadius = 26;
constexpr double kMark = 58, kMarkGap = 18;
constexpr double kTitleSize = 46, kTitleLine = 50, kTitleSpacing = 0.035;
constexpr double kRuleWidth = 220, kRuleAbove = 16, kRuleBelow = 14;
constexpr double kSubtitleSize = 13, kSubtitleLine = 16, kSubtitleSpacing = 0.55;
constexpr double kStatusGap = 18, kStatusSize = 12, kStatusLine = 16, kStatusSpacing = 0.04;
constexpr double kDot = 6, kDotGap = 8, kDotRaise = 1;
// box-shadow: 0 24px 60px rgba(6, 5, 10, 0.5); a blur of 60 is a Gaussian of deviation 30.
constexpr double kShadowDrop = 24, kShadowBlur = 60;
constexpr const char* kTitleFamilies = "P052,URW Palladio L,Palatino,DejaVu Serif,serif";
constexpr const char* kTextFamilies = "Cantarell,DejaVu Sans,sans-serif";

struct Rgba {
  double r, g, b, a;
};
constexpr Rgba kPlateTop{0x3a / 255.0, 0x30 / 255.0, 0x52 / 255.0, 1};
constexpr Rgba kPlateEdge{0x11 / 255.0, 0x0f / 255.0, 0x18 / 255.0, 1};
constexpr Rgba kGold{236 / 255.0, 190 / 255.0, 120 / 255.0, 1};
constexpr Rgba kLight{241 / 255.0, 234 / 255.0, 220 / 255.0, 1};
constexpr Rgba kShadow{6 / 255.0, 5 / 255.0, 10 / 255.0, 0.5};

void setColour(cairo_t* cr, const Rgba& c, double alpha = 1) {
  cairo_set_source_rgba(cr, c.r, c.g, c.b, c.a * alpha);
}

void roundedRectangle(cairo_t* cr, double x, double y, double w, double h, double r) {
  cairo_new_sub_path(cr);
  cairo_arc(cr, x + w - r, y + r, r, -M_PI / 2, 0);
  cairo_arc(cr, x + w - r, y + h - r, r, 0, M_PI / 2);
  cairo_arc(cr, x + r, y + h - r, r, M_PI / 2, M_PI);
  cairo_arc(cr, x + r, y + r, r, M_PI, 3 * M_PI / 2);
  cairo_close_path(cr);
}

// One pass of a box blur of width `size` along rows (`step` 1) or columns (`step` stride)
// of an 8-bit mask, as the engine approximates a Gaussian blur: three passes each way.
void boxBlur(std::vector<unsigned char>& mask, int lines, int length, int lineStep, int step,
             int size) {
  std::vector<int> line(static_cast<std::size_t>(length));
  const int before = size / 2, after = size - before - 1;
  for (int l = 0; l < lines; ++l) {
    unsigned char* p = mask.data() + static_cast<std::ptrdiff_t>(l) * lineStep;
    for (int i = 0; i < length; ++i) line[static_cast<std::size_t>(i)] = p[i * step];
    int sum = 0;
    for (int i = -before; i <= after; ++i)
      if (i >= 0 && i < length) sum += line[static_cast<std::size_t>(i)];
    for (int i = 0; i < length; ++i) {
      p[i * step] = static_cast<unsigned char>(sum / size);
      const int in = i + after + 1, out = i - before;
      if (in < length) sum += line[static_cast<std::size_t>(in)];
      if (out >= 0) sum -= line[static_cast<std::size_t>(out)];
    }
  }
}

// The shadow is so soft that a mask of a quarter of its size, blurred and then drawn four
// times as large, looks the same; it is made in a sixteenth of the time (it is made while
// the window's first frame waits for it).
constexpr int kShadowScale = 4;

// Three boxes of this width blur as a Gaussian of the shadow's deviation (as in SVG), at the
// mask's scale.
int shadowBoxSize() {
  const double deviation = kShadowBlur / 2 / kShadowScale;
  return std::max(1, int(std::floor(deviation * 3 * std::sqrt(2 * M_PI) / 4 + 0.5)));
}

// How far the blurred shadow reaches beyond the box it is the shadow of, at the mask's scale.
int shadowReach() { return 3 * (shadowBoxSize() / 2) + 1; }

// The plate's drop shadow at a quarter of its size: its rounded box, blurred, as a mask
// `margin` wider on each side.
cairo_surface_t* shadowMask(double width, double height, int margin) {
  const int w = int(std::ceil(width / kShadowScale)) + 2 * margin;
  const int h = int(std::ceil(height / kShadowScale)) + 2 * margin;
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_A8, w, h);
  cairo_t* cr = cairo_create(surface);
  cairo_translate(cr, margin, margin);
  cairo_scale(cr, 1.0 / kShadowScale, 1.0 / kShadowScale);
  roundedRectangle(cr, 0, 0, width, height, kRadius);
  cairo_fill(cr);
  cairo_destroy(cr);
  cairo_surface_flush(surface);
  const int stride = cairo_image_surface_get_stride(surface);
  unsigned char* data = cairo_image_surface_get_data(surface);
  std::vector<unsigned char> mask(data, data + static_cast<std::ptrdiff_t>(stride) * h);
  const int size = shadowBoxSize();
  for (int pass = 0; pass < 3; ++pass) boxBlur(mask, h, w, stride, 1, size);
  for (int pass = 0; pass < 3; ++pass) boxBlur(mask, w, h, 1, stride, size);
  std::copy(mask.begin(), mask.end(), data);
  cairo_surface_mark_dirty(surface);
  return surface;
}

// A line of text as the engine sets it: `spacing` after every character, the line centred
// on `centre`, its baseline where a line box of `lineHeight` starting at `top` puts it.
struct TextLine {
  PangoLayout* layout;
  double width;     // as the engine counts it, with the spacing after the last character
  double baseline;  // from the top of the line box
};

TextLine setLine(cairo_t* cr, const char* families, double size, int weight, double spacing,
                 double lineHeight, const std::string& text) {
  PangoLayout* layout = pango_cairo_create_layout(cr);
  PangoFontDescription* font = pango_font_description_from_string(families);
  pango_font_description_set_absolute_size(font, size * PANGO_SCALE);
  pango_font_description_set_weight(font, static_cast<PangoWeight>(weight));
  pango_layout_set_font_description(layout, font);
  PangoAttrList* attributes = pango_attr_list_new();
  pango_attr_list_insert(attributes,
                         pango_attr_letter_spacing_new(int(std::lround(spacing * PANGO_SCALE))));
  pango_layout_set_attributes(layout, attributes);
  pango_attr_list_unref(attributes);
  pango_layout_set_text(layout, text.c_str(), -1);

  // The engine centres the glyphs' ascent and descent, each rounded, in the line box.
  PangoContext* context = pango_layout_get_context(layout);
  PangoFontMetrics* metrics = pango_context_get_metrics(context, font, nullptr);
  const double ascent = std::round(pango_font_metrics_get_ascent(metrics) / double(PANGO_SCALE));
  const double descent = std::round(pango_font_metrics_get_descent(metrics) / double(PANGO_SCALE));
  pango_font_metrics_unref(metrics);
  pango_font_description_free(font);

  PangoRectangle logical;
  pango_layout_get_extents(layout, nullptr, &logical);
  // Pango spaces between characters only; the engine after each one, the last included.
  const long characters = g_utf8_strlen(text.c_str(), -1);
  const double width = logical.width / double(PANGO_SCALE) + (characters > 0 ? spacing : 0);
  return {layout, width, std::floor((lineHeight - (ascent + descent)) / 2) + ascent};
}

void drawLine(cairo_t* cr, const TextLine& line, double left, double top) {
  const double baselineInLayout = pango_layout_get_baseline(line.layout) / double(PANGO_SCALE);
  cairo_move_to(cr, left, std::round(top + line.baseline) - baselineInLayout);
  pango_cairo_show_layout(cr, line.layout);
  g_object_unref(line.layout);
}

void paintCard(cairo_t* cr, int width, int height, const platform::PagePicture& card) {
  const double plateWidth = kContentWidth + 2 * kPadSide;
  const double plateHeight = kPadTop + kMark + kMarkGap + kTitleLine + kRuleAbove + 1 + kRuleBelow +
                             kSubtitleLine + kStatusGap + kStatusLine + kPadBottom;
  // Centred in the view, on whole pixels as the engine places the page's boxes.
  const double x = std::round((width - plateWidth) / 2);
  const double y = std::round((height - plateHeight) / 2);
  const double centre = x + plateWidth / 2;

  cairo_save(cr);
  // The shadow, then the plate over it.
  const int margin = shadowReach();
  // The same for every card: made once, on the main thread, and kept for the run.
  static const std::unique_ptr<cairo_surface_t, decltype(&cairo_surface_destroy)> shadow(
      shadowMask(plateWidth, plateHeight, margin), &cairo_surface_destroy);
  cairo_save(cr);
  cairo_translate(cr, x - margin * kShadowScale, y + kShadowDrop - margin * kShadowScale);
  cairo_scale(cr, kShadowScale, kShadowScale);
  cairo_pattern_t* mask = cairo_pattern_create_for_surface(shadow.get());
  cairo_pattern_set_filter(mask, CAIRO_FILTER_BILINEAR);
  setColour(cr, kShadow);
  cairo_mask(cr, mask);
  cairo_pattern_destroy(mask);
  cairo_restore(cr);

  // radial-gradient(120% 140% at 50% 0%, #3a3052, #110f18 62%)
  cairo_pattern_t* plate = cairo_pattern_create_radial(0, 0, 0, 0, 0, 1);
  cairo_pattern_add_color_stop_rgb(plate, 0, kPlateTop.r, kPlateTop.g, kPlateTop.b);
  cairo_pattern_add_color_stop_rgb(plate, 0.62, kPlateEdge.r, kPlateEdge.g, kPlateEdge.b);
  cairo_matrix_t toGradient;
  cairo_matrix_init_scale(&toGradient, 1 / (1.2 * plateWidth), 1 / (1.4 * plateHeight));
  cairo_matrix_translate(&toGradient, -centre, -y);
  cairo_pattern_set_matrix(plate, &toGradient);
  roundedRectangle(cr, x, y, plateWidth, plateHeight, kRadius);
  cairo_set_source(cr, plate);
  cairo_fill(cr);
  cairo_pattern_destroy(plate);
  // The thin gold edge inside the plate's border.
  roundedRectangle(cr, x + 0.5, y + 0.5, plateWidth - 1, plateHeight - 1, kRadius - 0.5);
  setColour(cr, kGold, 0.16);
  cairo_set_line_width(cr, 1);
  cairo_stroke(cr);

  // The mark: a ring and an M, drawn in the page's 58-pixel square.
  double top = y + kPadTop;
  cairo_save(cr);
  cairo_translate(cr, centre - kMark / 2, top);
  cairo_arc(cr, 29, 29, 27.5, 0, 2 * M_PI);
  setColour(cr, kGold, 0.35);
  cairo_set_line_width(cr, 1.2);
  cairo_stroke(cr);
  cairo_move_to(cr, 15, 41);
  cairo_line_to(cr, 15, 18);
  cairo_line_to(cr, 29, 34);
  cairo_line_to(cr, 43, 18);
  cairo_line_to(cr, 43, 41);
  setColour(cr, kGold);
  cairo_set_line_width(cr, 3.2);
  cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
  cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
  cairo_stroke(cr);
  cairo_restore(cr);
  top += kMark + kMarkGap;

  const TextLine title = setLine(cr, kTitleFamilies, kTitleSize, PANGO_WEIGHT_NORMAL,
                                 kTitleSpacing * kTitleSize, kTitleLine, card.title);
  setColour(cr, kLight);
  drawLine(cr, title, std::round(centre - title.width / 2), top);
  top += kTitleLine + kRuleAbove;

  cairo_pattern_t* rule =
      cairo_pattern_create_linear(centre - kRuleWidth / 2, 0, centre + kRuleWidth / 2, 0);
  cairo_pattern_add_color_stop_rgba(rule, 0, kGold.r, kGold.g, kGold.b, 0);
  cairo_pattern_add_color_stop_rgba(rule, 0.5, kGold.r, kGold.g, kGold.b, 1);
  cairo_pattern_add_color_stop_rgba(rule, 1, kGold.r, kGold.g, kGold.b, 0);
  cairo_rectangle(cr, centre - kRuleWidth / 2, top, kRuleWidth, 1);
  cairo_set_source(cr, rule);
  cairo_fill(cr);
  cairo_pattern_destroy(rule);
  top += 1 + kRuleBelow;

  g_autofree gchar* upper = g_utf8_strup(card.subtitle.c_str(), -1);
  const TextLine subtitle = setLine(cr, kTextFamilies, kSubtitleSize, PANGO_WEIGHT_NORMAL,
                                    kSubtitleSpacing * kSubtitleSize, kSubtitleLine, upper);
  setColour(cr, kGold, 0.9);
  drawLine(cr, subtitle, std::round(centre - subtitle.width / 2), top);
  top += kSubtitleLine + kStatusGap;

  const TextLine status = setLine(cr, kTextFamilies, kStatusSize, PANGO_WEIGHT_NORMAL,
                                  kStatusSpacing * kStatusSize, kStatusLine, card.status);
  const double left = std::round(centre - (kDot + kDotGap + status.width) / 2);
  const double baseline = std::round(top + status.baseline);
  cairo_arc(cr, left + kDot / 2, baseline - kDotRaise - kDot / 2, kDot / 2, 0, 2 * M_PI);
  setColour(cr, kGold, 0.7);
  cairo_fill(cr);
  setColour(cr, kLight, 0.72);
  drawLine(cr, status, left + kDot + kDotGap, top);
  cairo_restore(cr);
}

// ---- the starting page

// Its colours, light and dark: the pages' --bg and --muted.
constexpr Rgba kPageLight{0xf4 / 255.0, 0xf4 / 255.0, 0xf4 / 255.0, 1};
constexpr Rgba kQuietLight{0x52 / 255.0, 0x52 / 255.0, 0x52 / 255.0, 1};
constexpr Rgba kPageDark{0x16 / 255.0, 0x16 / 255.0, 0x16 / 255.0, 1};
constexpr Rgba kQuietDark{0xc6 / 255.0, 0xc6 / 255.0, 0xc6 / 255.0, 1};
// body: 15px, line-height 1.5; .small: 12px.
constexpr double kPageSize = 15, kSmallSize = 12, kLineHeight = 1.5;
// After the desktop's own face, which is the engine's system-ui.
constexpr const char* kPageFamilies = "Cantarell,IBM Plex Sans,sans-serif";

// Whether the engine gives pages a dark `prefers-color-scheme`: the desktop asks for dark
// themes, or its theme is a dark one.
bool prefersDark(GtkWidget* widget) {
  gboolean dark = FALSE;
  g_autofree gchar* theme = nullptr;
  g_object_get(gtk_widget_get_settings(widget), "gtk-application-prefer-dark-theme", &dark,
               "gtk-theme-name", &theme, nullptr);
  return dark || (theme && (g_str_has_suffix(theme, "-dark") || g_str_has_suffix(theme, ":dark")));
}

// The desktop's interface face, first in the pages' list.
std::string pageFamilies(GtkWidget* widget) {
  g_autofree gchar* name = nullptr;
  g_object_get(gtk_widget_get_settings(widget), "gtk-font-name", &name, nullptr);
  PangoFontDescription* font = pango_font_description_from_string(name ? name : "");
  const char* family = pango_font_description_get_family(font);
  std::string families = family ? std::string(family) + "," + kPageFamilies : kPageFamilies;
  pango_font_description_free(font);
  return families;
}

// The page's background, and its two quiet lines in the middle of it, one above the other.
void paintStartingPage(GtkWidget* widget, cairo_t* cr, const platform::PagePicture& page) {
  const int width = gtk_widget_get_allocated_width(widget);
  const int height = gtk_widget_get_allocated_height(widget);
  const bool dark = prefersDark(widget);
  const std::string families = pageFamilies(widget);
  cairo_save(cr);
  setColour(cr, dark ? kPageDark : kPageLight);
  cairo_paint(cr);
  const double first = kPageSize * kLineHeight, second = kSmallSize * kLineHeight;
  double top = (height - first - second) / 2;
  const TextLine title =
      setLine(cr, families.c_str(), kPageSize, PANGO_WEIGHT_NORMAL, 0, first, page.title);
  const TextLine status =
      setLine(cr, families.c_str(), kSmallSize, PANGO_WEIGHT_NORMAL, 0, second, page.status);
  setColour(cr, dark ? kQuietDark : kQuietLight);
  drawLine(cr, title, std::round((width - title.width) / 2), top);
  top += first;
  drawLine(cr, status, std::round((width - status.width) / 2), top);
  cairo_restore(cr);
}

}  // namespace

void paintPagePicture(GtkWidget* widget, cairo_t* cr, const platform::PagePicture& picture) {
  switch (picture.look) {
    case platform::PagePicture::Look::IntroCard:
      paintCard(cr, gtk_widget_get_allocated_width(widget), gtk_widget_get_allocated_height(widget),
                picture);
      return;
    case platform::PagePicture::Look::StartingPage:
      paintStartingPage(widget, cr, picture);
      return;
  }
}

}  // namespace mw::gtk
