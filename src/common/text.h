#pragma once

#include <string>
#include <string_view>

namespace mw::text {

bool isValidUtf8(std::string_view bytes);

// Trims white space and line breaks at both ends: Unicode category Z plus U+000A to U+000D
// and U+0085. Invalid UTF-8 is returned unchanged.
std::string trimWhitespaceAndNewlines(std::string_view text);

// Trims horizontal white space at both ends: category Zs plus the tab, no line breaks.
std::string trimHorizontalWhitespace(std::string_view text);

// Full Unicode lower-casing (so one character may become several).
std::string lowercase(std::string_view text);

// Escapes &, <, > and both quote characters, for insertion into an HTML attribute value.
std::string escapeHtml(std::string_view text);

// Escapes &, < and > only, for insertion into HTML or XML text: quotes and apostrophes there
// are harmless and stay as they are, so ordinary text keeps its exact bytes.
std::string escapeMarkupText(std::string_view text);

}  // namespace mw::text
