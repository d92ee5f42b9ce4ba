#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace mw {

// The parts of an absolute URL that the program looks at.
struct Url {
  std::string scheme;               // lower-cased
  std::optional<std::string> host;  // as written; IPv6 without brackets; none without authority
};

// Parses an absolute URL ("scheme:..."); nothing when the text is not one.
std::optional<Url> parseUrl(std::string_view text);

// Compares host names the way DNS does: ASCII letters without regard to case.
bool sameHost(std::string_view a, std::string_view b);

}  // namespace mw

namespace mw {

// A file URL for an absolute path, with the characters a URL cannot carry percent-encoded.
// (Implemented in file_url.cpp.)
std::string fileUrl(const std::string& path);

}  // namespace mw
