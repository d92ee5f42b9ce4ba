#pragma once

#include <optional>
#include <string>

namespace mw {

// What the main web view does with a navigation.
enum class NavigationPolicy {
  Allow,           // the window goes there
  OpenExternally,  // the window stays; the desktop's default handler opens the URL
};

// Decides a navigation of the main web view from its URL alone and the server in use (BASE):
// this machine and the Studio's own host stay in the window, other web sites go to the
// browser, and anything without a host (generated pages, about:blank) is left alone.
NavigationPolicy decidePolicy(const std::optional<std::string>& url, const std::string& base);

}  // namespace mw
