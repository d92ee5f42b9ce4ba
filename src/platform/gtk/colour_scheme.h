#pragma once

#include <gtk/gtk.h>

#include <cstdint>
#include <memory>

namespace mw::gtk {

// The desktop's light or dark preference, as the freedesktop colour-scheme setting gives it
// (org.freedesktop.appearance color-scheme): the same numbers as GNOME's own setting.
enum class ColourScheme : std::uint32_t { NoPreference = 0, PreferDark = 1, PreferLight = 2 };

// Makes GTK follow the desktop's light or dark preference, live. GTK 3 reads neither the
// freedesktop setting nor GNOME's, and the web engine takes `prefers-color-scheme` from GTK
// (its dark-theme setting or a dark theme's name), so without this a desktop that prefers
// dark gets light pages and light dialogs. The preference is read through the settings
// portal (org.freedesktop.portal.Settings on the session bus), whose SettingChanged signal
// brings every change; where no portal answers for it, from GNOME's
// org.gnome.desktop.interface color-scheme, followed as it changes. A preference for dark or
// light sets GTK's gtk-application-prefer-dark-theme for the program, so its chrome, its
// dialogs and its pages agree; no preference leaves GTK's own (the theme, settings.ini).
class DesktopColourScheme {
 public:
  explicit DesktopColourScheme(GtkSettings* settings);
  ~DesktopColourScheme();
  DesktopColourScheme(const DesktopColourScheme&) = delete;
  DesktopColourScheme& operator=(const DesktopColourScheme&) = delete;

  // What the bus requests and the signal subscription share (colour_scheme.cpp).
  struct State;

 private:
  // Shared with the bus requests and the signal subscription, which may answer after this
  // object is gone; they hold weak references.
  std::shared_ptr<State> state_;
};

}  // namespace mw::gtk
