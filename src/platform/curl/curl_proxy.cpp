#include "platform/curl/curl_proxy.h"

#include <algorithm>
#include <string_view>
#include <utility>

namespace mw::platform {

std::optional<std::string> curlProxy(const std::vector<std::string>& proxies) {
  // GIO's scheme, and libcurl's for the same kind of proxy.
  static constexpr std::pair<std::string_view, std::string_view> kSchemes[] = {
      {"http", "http"},      {"https", "https"},     {"socks", "socks5h"},
      {"socks5", "socks5h"}, {"socks4a", "socks4a"}, {"socks4", "socks4"},
  };
  for (const std::string& proxy : proxies) {
    const auto colon = proxy.find("://");
    if (colon == std::string::npos) continue;
    std::string scheme = proxy.substr(0, colon);
    std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char c) {
      return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    });
    const std::string_view rest = std::string_view(proxy).substr(colon);
    if (scheme == "direct") return std::string();
    // A proxy with nothing after its scheme names no host to connect to.
    if (rest.size() <= 3) continue;
    for (const auto& [gio, curl] : kSchemes)
      if (scheme == gio) return std::string(curl) + std::string(rest);
  }
  return std::nullopt;
}

}  // namespace mw::platform
