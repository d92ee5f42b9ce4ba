#pragma once

namespace mw::gtk {

// The program's name for the desktop: its window class, the name of its icon, its desktop
// entry's name without ".desktop", and the application id when the bundle gives none. The
// installed desktop entry is app.marlwick.studio.desktop whatever the bundle says, and
// desktops match windows, notifications and launcher entries to it by this name.
inline constexpr char kDesktopId[] = "app.marlwick.studio";

// The name the desktop shows for the program where it shows one (dialog titles, the sender
// of a notification).
inline constexpr char kApplicationName[] = "Marlwick Studio";

}  // namespace mw::gtk
