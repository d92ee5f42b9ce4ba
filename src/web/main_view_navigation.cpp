#include "app/app_delegate.h"
#include "web/navigation_policy.h"

namespace mw {

platform::NavigationDecision AppDelegate::decidePolicy(platform::WebView& /*view*/,
                                                       const platform::NavigationAction& action) {
  if (mw::decidePolicy(action.url, values_.BASE) == NavigationPolicy::Allow)
    return platform::NavigationDecision::Allow;
  platform_.workspace.openURL(*action.url);
  return platform::NavigationDecision::Cancel;
}

platform::WebView* AppDelegate::createWebView(platform::WebView& /*view*/,
                                              const platform::NavigationAction& action) {
  // No window of our own is ever made for a page: whatever it wanted to open goes to the
  // desktop's default handler, and the page stays where it is.
  if (action.url) platform_.workspace.openURL(*action.url);
  return nullptr;
}

}  // namespace mw
