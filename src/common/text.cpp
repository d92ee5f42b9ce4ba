#include "common/text.h"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <cstdint>
#include <limits>

namespace mw::text {

namespace {

constexpr char32_t kInvalid = 0xFFFFFFFF;

// Decodes the code point at `i` and moves `i` past it. Only the shortest form of a scalar
// value is accepted: overlong forms, encoded surrogates and values above U+10FFFF give
// kInvalid, as does a sequence cut short.
char32_t decodeNext(std::string_view s, std::size_t& i) {
  const auto byte = [&](std::size_t k) { return static_cast<std::uint8_t>(s[k]); };
  const std::uint8_t lead = byte(i);
  if (lead < 0x80) {
    ++i;
    return lead;
  }
  std::size_t length;
  char32_t value;
  char32_t minimum;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, value = lead & 0x1F, minimum = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, value = lead & 0x0F, minimum = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, value = lead & 0x07, minimum = 0x10000;
  } else {
    return kInvalid;  // a stray continuation byte, or a lead that can only start an overlong
  }
  if (s.size() - i < length) return kInvalid;
  for (std::size_t k = 1; k < length; ++k) {
    const std::uint8_t next = byte(i + k);
    if ((next & 0xC0) != 0x80) return kInvalid;
    value = (value << 6) | (next & 0x3F);
  }
  if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
    return kInvalid;
  }
  i += length;
  return value;
}

// In valid UTF-8, the code point that ends at `end` starts after the last non-continuation
// byte before it.
char32_t decodePrevious(std::string_view s, std::size_t& end) {
  std::size_t start = end - 1;
  while (start > 0 && (static_cast<std::uint8_t>(s[start]) & 0xC0) == 0x80) --start;
  std::size_t i = start;
  const char32_t c = decodeNext(s, i);
  end = start;
  return c;
}

bool isWhitespaceOrNewline(char32_t c) {
  return (U_GET_GC_MASK(static_cast<UChar32>(c)) & U_GC_Z_MASK) != 0 ||
         (c >= 0x000A && c <= 0x000D) || c == 0x0085;
}

bool isHorizontalWhitespace(char32_t c) {
  return (U_GET_GC_MASK(static_cast<UChar32>(c)) & U_GC_ZS_MASK) != 0 || c == 0x0009;
}

// Drops the code points at both ends for which `drop` holds. Broken UTF-8 is left alone:
// walking backwards through it could split a character.
template <typename Predicate>
std::string trim(std::string_view text, Predicate drop) {
  if (!isValidUtf8(text)) return std::string(text);
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t next = start;
    if (!drop(decodeNext(text, next))) break;
    start = next;
  }
  std::size_t end = text.size();
  while (end > start) {
    std::size_t previous = end;
    if (!drop(decodePrevious(text, previous))) break;
    end = previous;
  }
  return std::string(text.substr(start, end - start));
}

}  // namespace

bool isValidUtf8(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    if (decodeNext(bytes, i) == kInvalid) return false;
  }
  return true;
}

std::string trimWhitespaceAndNewlines(std::string_view text) {
  return trim(text, isWhitespaceOrNewline);
}

std::string trimHorizontalWhitespace(std::string_view text) {
  return trim(text, isHorizontalWhitespace);
}

std::string lowercase(std::string_view text) {
  // ICU strings are indexed with 32-bit integers; nothing this program lower-cases comes
  // near that, so a larger text is returned as it is rather than cut.
  if (text.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
    return std::string(text);
  }
  // The root locale gives the language-neutral full mapping, so "İ" becomes "i" followed by
  // a combining dot above, not the Turkish dotted i.
  icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
  unicode.toLower(icu::Locale::getRoot());
  std::string result;
  unicode.toUTF8String(result);
  return result;
}

std::string escapeMarkupText(std::string_view text) {
  std::string result;
  result.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': result += "&amp;"; break;
      case '<': result += "&lt;"; break;
      case '>': result += "&gt;"; break;
      default: result += c;
    }
  }
  return result;
}

std::string escapeHtml(std::string_view text) {
  std::string result;
  result.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        result += "&amp;";
        break;
      case '<':
        result += "&lt;";
        break;
      case '>':
        result += "&gt;";
        break;
      case '"':
        result += "&quot;";
        break;
      case '\'':
        result += "&#39;";
        break;
      default:
        result += c;
    }
  }
  return result;
}

}  // namespace mw::text
