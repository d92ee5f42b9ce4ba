#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/web_view.h"

namespace mw::pages {

// The pages the program makes itself and shows in the main web view, from a string with no
// base address. They share one look, follow the desktop's light or dark preference, and run
// no script of their own: their buttons are wired up by the program's page script (below) in
// a script world the pages cannot reach, and post to the one channel the page names.
enum class Kind { Starting, Connecting, Message, Connect, Reconnecting, Crashed };

struct Page {
  Kind kind;
  std::string html;
  // The channel this page's buttons post to; none for a page without buttons.
  std::optional<std::string> channel;
};

// A button: its label and the text it posts.
struct Button {
  std::string label;
  std::string message;
};

// Shown until a server is chosen: the product's name and, under it, "Starting…".
Page starting();
// The starting page's first frame, which the platform paints until the page's own is on
// screen.
platform::PagePicture startingPicture();
// Shown while discovery runs again after the connect page.
Page connecting();
// A plain-text message; line feeds show as line breaks. Buttons, if any, post to `channel`.
Page message(const std::string& text, const std::vector<Button>& buttons = {},
             const std::optional<std::string>& channel = std::nullopt);

// Why this computer's Studio cannot be shown: another user's program holds its port.
std::string foreignListenerText(long long port);

// The connect page's values.
struct ConnectForm {
  std::string app;           // the program's name, in the heading
  std::string explanation;   // why the page is showing
  std::string field;         // the field's text: the stored host, or what the user typed
  std::string note;          // said next to the field (a refused or silent host); may be empty
  std::string channel;       // where "Connect" posts the field's text and "Try again" ""
};
Page connect(const ConnectForm& form);

// The Studio went away while its page was shown.
struct Reconnecting {
  std::string reason;    // in plain words
  std::string server;    // the host
  bool thisComputer;     // the host is this machine
  std::string lastTry;   // the time of day of the last try
  std::string channel;   // "Try now" posts "retry", "Choose another server…" "choose"
  // What went wrong, in a few words: the Studio cannot be reached, or it answers with errors.
  std::string heading = "Marlwick Studio can't reach the Studio";
};
Page reconnecting(const Reconnecting& values);
// The id of the reconnecting page's line that names the last try, for updates in place.
inline constexpr const char* lastTryElement = "mw-last";
std::string lastTryText(const std::string& time);

// The web process showing the Studio keeps dying. "Try again" posts "retry" to `channel`.
Page crashed(const std::string& channel);

// The world the program's page script runs in, and its channels are registered in.
inline constexpr const char* programWorld = "marlwick";
// Wires the buttons and the form of a page of ours to its channel. Runs in every top-level
// document of the main view, in the program's world, and acts only on one of our pages.
const std::string& pageScript();

}  // namespace mw::pages
