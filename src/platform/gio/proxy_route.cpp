/*
 * Finds the proxies for a URL: loopback hosts go directly without asking the resolver, and any
 * other URL gets the resolver's answer, copied into strings.
 */
#include "platform/gio/proxy_route.h"

#include "platform/posix/socket_owner.h"

namespace mw::gio {

bool isLoopbackUrl(const char* url) {
  if (!url) return false;
  g_autofree gchar* host = nullptr;
  // Lenient, as the resolvers themselves read URLs; the host comes without its brackets.
  if (!g_uri_split_network(url, G_URI_FLAGS_NONE, nullptr, &host, nullptr, nullptr) || !host)
    return false;
  return posix::isLoopbackHost(host);
}

std::optional<std::vector<std::string>> proxiesFor(GProxyResolver* resolver, const char* url,
                                                   GCancellable* cancellable) {
  // Checked before the null checks, so a loopback URL gets kDirect even without a resolver.
  if (isLoopbackUrl(url)) return std::vector<std::string>{kDirect};
  if (!resolver || !url) return std::nullopt;
  g_autoptr(GError) error = nullptr;
  g_auto(GStrv) answer = g_proxy_resolver_lookup(resolver, url, cancellable, &error);
  // A failed lookup and an empty list both give nothing.
  if (!answer || !answer[0]) return std::nullopt;
  std::vector<std::string> proxies;
  for (gchar** proxy = answer; *proxy; ++proxy) proxies.emplace_back(*proxy);
  return proxies;
}

}  // namespace mw::gio
