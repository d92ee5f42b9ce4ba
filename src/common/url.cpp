#include "common/url.h"

namespace mw {

namespace {

bool isAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isAsciiDigit(char c) { return c >= '0' && c <= '9'; }
char asciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// The host inside an authority ("user@host:port"): the user information ends at the last
// "@", a bracketed IPv6 literal loses its brackets, and the port starts at the first ":"
// outside brackets.
std::optional<std::string> hostOf(std::string_view authority) {
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  std::string_view host;
  if (!authority.empty() && authority.front() == '[') {
    host = authority.substr(1, authority.find(']') - 1);
  } else {
    host = authority.substr(0, authority.find(':'));
  }
  if (host.empty()) return std::nullopt;
  return std::string(host);
}

}  // namespace

std::optional<Url> parseUrl(std::string_view text) {
  // scheme = ALPHA *( ALPHA / DIGIT / "+" / "-" / "." ), ended by ":".
  const auto colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0 || !isAsciiLetter(text.front())) {
    return std::nullopt;
  }
  Url url;
  for (char c : text.substr(0, colon)) {
    if (!isAsciiLetter(c) && !isAsciiDigit(c) && c != '+' && c != '-' && c != '.') {
      return std::nullopt;
    }
    url.scheme += asciiLower(c);
  }

  // Only a hierarchical URL ("scheme://authority...") names a host; "about:blank" and
  // "data:..." do not.
  std::string_view rest = text.substr(colon + 1);
  if (rest.substr(0, 2) == "//") {
    rest.remove_prefix(2);
    url.host = hostOf(rest.substr(0, rest.find_first_of("/?#")));
  }
  return url;
}

bool sameHost(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (asciiLower(a[i]) != asciiLower(b[i])) return false;
  }
  return true;
}

}  // namespace mw
