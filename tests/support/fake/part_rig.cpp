/*
 * Turns a page's HTML into the text a reader would see, for tests that check what a view shows.
 * Tags are dropped, style and title elements are skipped with their contents, and five entities
 * are decoded. The ends of some blocks, and line breaks, become line feeds.
 */
#include "support/fake/part_rig.h"

namespace mw::fake {

std::string visibleText(const std::string& html) {
  std::string text;
  std::size_t i = 0;
  while (i < html.size()) {
    // A style sheet and the title that names the document are not shown in the page.
    bool skipped = false;
    // An opening style or title tag skips up to its closing tag. When there is no closing tag, the
    // rest of the page is dropped.
    for (const std::string element : {"style", "title"}) {
      if (html.compare(i, element.size() + 1, "<" + element) != 0) continue;
      const std::string close = "</" + element + ">";
      const auto end = html.find(close, i);
      i = end == std::string::npos ? html.size() : end + close.size();
      skipped = true;
      break;
    }
    if (skipped) continue;
    if (html[i] == '<') {
      const auto end = html.find('>', i);
      const std::string tag =
          html.substr(i, end == std::string::npos ? std::string::npos : end - i);
      // The end of a block, and a line break, start a new line.
      for (const char* block : {"</div", "</h1", "</span", "<br", "</button", "</main"})
        if (tag.rfind(block, 0) == 0 && !text.empty() && text.back() != '\n') text += '\n';
      // A `<` with no `>` after it drops the rest of the input.
      i = end == std::string::npos ? html.size() : end + 1;
      continue;
    }
    if (html[i] == '&') {
      static const std::pair<const char*, char> entities[] = {
          {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&#39;", '\''}};
      bool decoded = false;
      for (const auto& [name, c] : entities) {
        const std::string entity = name;
        if (html.compare(i, entity.size(), entity) == 0) {
          text += c;
          i += entity.size();
          decoded = true;
          break;
        }
      }
      if (decoded) continue;
    }
    // Plain text, and an `&` that starts none of the listed entities, is copied as it is.
    text += html[i++];
  }
  while (!text.empty() && text.back() == '\n') text.pop_back();
  // Trailing line feeds have been removed, so `<div>a</div>` gives "a", not "a\n".
  return text;
}

}  // namespace mw::fake
