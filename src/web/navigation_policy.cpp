#include "app/app_delegate.h"
#include "common/url.h"

namespace mw {

platform::NavigationDecision AppDelegate::decidePolicy(platform::WebView& view,
                                                       const platform::NavigationAction& action) {
  using platform::NavigationDecision;
  // Only the main web view is filtered; the intro overlay may go wherever its page goes.
  if (&view != web_.get()) return NavigationDecision::Allow;
  if (!action.url) return NavigationDecision::Allow;
  const auto url = parseUrl(*action.url);
  if (!url || !url->host) return NavigationDecision::Allow;
  const std::string& host = *url->host;
  if (host == "127.0.0.1" || host == "localhost") return NavigationDecision::Allow;
  // The engine reports hosts in lower case while BASE keeps the host as chosen, so the
  // Studio's own host is recognised without regard to case.
  if (auto base = parseUrl(values_.BASE); base && base->host && sameHost(*base->host, host))
    return NavigationDecision::Allow;
  if (url->scheme.starts_with("http")) {
    platform_.workspace.openURL(*action.url);
    return NavigationDecision::Cancel;
  }
  return NavigationDecision::Allow;
}

platform::WebView* AppDelegate::createWebView(platform::WebView& /*view*/,
                                              const platform::NavigationAction& action) {
  // No window of our own is ever made for a page: whatever it wanted to open goes to the
  // desktop's default handler, and the page stays where it is.
  if (action.url) platform_.workspace.openURL(*action.url);
  return nullptr;
}

}  // namespace mw
