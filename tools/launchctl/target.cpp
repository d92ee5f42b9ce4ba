/*
 * Parses gui/UID and gui/UID/LABEL targets and checks labels. Both parsers require the gui/ prefix
 * and hand the user id to parseUid. The service parser splits at the first slash after the prefix
 * and checks the rest with isUsableLabel.
 */
#include "launchctl/target.h"

#include <charconv>
#include <limits>

namespace launchctl {

namespace {

constexpr std::string_view kGuiPrefix = "gui/";
constexpr std::size_t kMaxLabelLength = 200;  // leaves room for suffixes under NAME_MAX

std::optional<uid_t> parseUid(std::string_view digits) {
  // Ten digits hold 4294967295. A longer string, leading zeros included, is refused before
  // from_chars, and a ten-digit value above uid_t's maximum is refused after it.
  if (digits.empty() || digits.size() > 10) {
    return std::nullopt;
  }
  unsigned long long value = 0;
  const char* end = digits.data() + digits.size();
  auto [ptr, ec] = std::from_chars(digits.data(), end, value);
  // from_chars accepts no sign or spaces, so "digits only" is checked by consuming all of it.
  if (ec != std::errc() || ptr != end || value > std::numeric_limits<uid_t>::max()) {
    return std::nullopt;
  }
  return static_cast<uid_t>(value);
}

}  // namespace

std::optional<uid_t> parseDomainTarget(std::string_view text) {
  if (!text.starts_with(kGuiPrefix)) {
    return std::nullopt;
  }
  return parseUid(text.substr(kGuiPrefix.size()));
}

std::optional<ServiceTarget> parseServiceTarget(std::string_view text) {
  if (!text.starts_with(kGuiPrefix)) {
    return std::nullopt;
  }
  std::string_view rest = text.substr(kGuiPrefix.size());
  std::size_t slash = rest.find('/');
  if (slash == std::string_view::npos) {
    return std::nullopt;
  }
  std::optional<uid_t> uid = parseUid(rest.substr(0, slash));
  // Everything after the first slash is the label, so "gui/501/a/b" gives "a/b", which
  // isUsableLabel refuses.
  std::string_view label = rest.substr(slash + 1);
  if (!uid || !isUsableLabel(label)) {
    return std::nullopt;
  }
  return ServiceTarget{*uid, std::string(label)};
}

bool isUsableLabel(std::string_view label) {
  // The length is counted in bytes.
  if (label.empty() || label.size() > kMaxLabelLength || label == "." || label == "..") {
    return false;
  }
  for (unsigned char c : label) {
    if (c == '/' || c < 0x20 || c == 0x7f) {
      return false;
    }
  }
  return true;
}

}  // namespace launchctl
