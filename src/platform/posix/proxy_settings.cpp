#include "platform/posix/proxy_settings.h"

#include <cstdlib>
#include <string_view>

namespace mw::posix {

namespace {

std::string trimmed(std::string_view text) {
  constexpr std::string_view kBlank = " \t\r\n";
  const auto first = text.find_first_not_of(kBlank);
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(kBlank);
  return std::string(text.substr(first, last - first + 1));
}

// The first of the variables that is set and not empty.
std::optional<std::string> firstSet(const ProxySettings::Lookup& lookup,
                                    std::initializer_list<const char*> names) {
  for (const char* name : names) {
    if (auto value = lookup(name)) {
      std::string text = trimmed(*value);
      if (!text.empty()) return text;
    }
  }
  return std::nullopt;
}

// libcurl takes "proxy:3128" as an HTTP proxy; the web engine wants a whole URI.
std::optional<std::string> proxyUri(std::optional<std::string> value) {
  if (value && value->find("://") == std::string::npos) *value = "http://" + *value;
  return value;
}

}  // namespace

const std::vector<std::string>& ProxySettings::loopback() {
  static const std::vector<std::string> hosts = {"localhost", "127.0.0.0/8", "::1"};
  return hosts;
}

bool ProxySettings::allDirect() const {
  return (!http && !https) || (direct.size() == 1 && direct.front() == "*");
}

std::string ProxySettings::noProxyList() const {
  if (direct.size() == 1 && direct.front() == "*") return "*";
  std::string list;
  for (const auto& host : loopback()) list += (list.empty() ? "" : ",") + host;
  for (const auto& host : direct) list += "," + host;
  return list;
}

ProxySettings ProxySettings::from(const Lookup& lookup) {
  ProxySettings settings;
  const auto all = firstSet(lookup, {"all_proxy", "ALL_PROXY"});
  // Like libcurl, the upper-case HTTP_PROXY is not read: in a CGI environment it can be set
  // by whoever sends a request.
  auto http = firstSet(lookup, {"http_proxy"});
  auto https = firstSet(lookup, {"https_proxy", "HTTPS_PROXY"});
  settings.http = proxyUri(http ? http : all);
  settings.https = proxyUri(https ? https : all);

  const std::string exceptions = firstSet(lookup, {"no_proxy", "NO_PROXY"}).value_or("");
  if (trimmed(exceptions) == "*") {
    settings.direct = {"*"};
    return settings;
  }
  std::string_view rest = exceptions;
  while (!rest.empty()) {
    const auto comma = rest.find(',');
    std::string host = trimmed(rest.substr(0, comma));
    // "*" only means "everything" alone; in a list it would be read as a host name.
    if (!host.empty() && host != "*") settings.direct.push_back(std::move(host));
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return settings;
}

ProxySettings ProxySettings::fromEnvironment() {
  return from([](const char* name) -> std::optional<std::string> {
    const char* value = std::getenv(name);
    if (!value) return std::nullopt;
    return std::string(value);
  });
}

}  // namespace mw::posix
