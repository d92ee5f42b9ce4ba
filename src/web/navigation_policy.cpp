/*
 * Sorts a main-view navigation by its URL: only an http or https URL whose host is neither
 * loopback name nor, per the caller, the server in use goes outside.
 */
#include "web/navigation_policy.h"

#include "common/url.h"

namespace mw {

NavigationPolicy decidePolicy(const std::optional<std::string>& url, bool onServerInUse) {
  if (!url) return NavigationPolicy::Allow;
  const auto parsed = parseUrl(*url);
  if (!parsed || !parsed->host) return NavigationPolicy::Allow;
  const std::string& host = *parsed->host;
  if (host == "127.0.0.1" || host == "localhost") return NavigationPolicy::Allow;
  if (onServerInUse) return NavigationPolicy::Allow;
  // The prefix test covers both http and https.
  if (parsed->scheme.starts_with("http")) return NavigationPolicy::OpenExternally;
  return NavigationPolicy::Allow;
}

}  // namespace mw
