#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace mw::posix {

// Which proxy each kind of request goes through, as the process environment asks: the
// variables libcurl itself reads (http_proxy, https_proxy or HTTPS_PROXY, all_proxy or
// ALL_PROXY, no_proxy or NO_PROXY, lower case first). The URL loader and the web engine both
// follow this one reading, so a probe and the page load it leads to take the same route.
//
// Loopback is always reached directly, whatever the environment says: the local Studio
// service, and the login sent to it, never pass through a proxy.
struct ProxySettings {
  // The hosts, domains and address ranges always reached directly, in the form both libcurl
  // and GIO's proxy resolver understand; loopback first.
  static const std::vector<std::string>& loopback();

  std::optional<std::string> http;   // for http: URLs; no value: direct
  std::optional<std::string> https;  // for https: URLs
  // The environment's own exceptions after the loopback ones, or "*" alone for none at all.
  std::vector<std::string> direct;

  // True when no request goes through a proxy.
  bool allDirect() const;
  // The exceptions as libcurl's comma-separated no-proxy list.
  std::string noProxyList() const;

  using Lookup = std::function<std::optional<std::string>(const char* name)>;
  // Reads the settings through `lookup`, which gives a variable's value or no value.
  static ProxySettings from(const Lookup& lookup);
  // Reads the settings from this process's environment.
  static ProxySettings fromEnvironment();
};

}  // namespace mw::posix
