#pragma once

#include <optional>
#include <string>
#include <vector>

namespace mw::platform {

// The proxy libcurl is to use, from the proxies GIO's resolver offers for a URL (in the order
// to try them): the first one libcurl can speak, as libcurl names it, or "" for a direct
// connection. libcurl takes one proxy, so the later ones are not tried when it fails. Nothing
// when none of them can be used: the request must not go another way than the desktop says.
//
// GIO's SOCKS proxies hand the host name to the proxy to look up, as libcurl's "socks5h" and
// "socks4a" do; its "socks" means version 5 first.
std::optional<std::string> curlProxy(const std::vector<std::string>& proxies);

}  // namespace mw::platform
