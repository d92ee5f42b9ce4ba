#pragma once

#include <optional>
#include <string>

namespace mw {

// What the main web view does with a navigation.
enum class NavigationPolicy {
  Allow,           // the window goes there
  OpenExternally,  // the window stays; the URL is for the desktop's default handler
};

// Decides a navigation of the main web view from its URL alone and whether that URL is on
// the server in use: this machine and the Studio's own host stay in the window, other web
// sites are for the browser, and anything without a host (our own pages, about:blank) or of
// another scheme is left to the engine.
NavigationPolicy decidePolicy(const std::optional<std::string>& url, bool onServerInUse);

}  // namespace mw
