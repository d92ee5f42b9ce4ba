// The page that asks the user for the Studio machine when discovery found none.

#include <string_view>

#include "common/text.h"
#include "server/suite_server.h"

namespace mw::SuiteServer {

namespace {

constexpr std::string_view kThisMac = "this Mac";
constexpr std::string_view kListSeparator = ", ";
constexpr std::string_view kExplanationStart =
    "Couldn't find the Marlwick Mac automatically (tried ";
constexpr std::string_view kExplanationEnd =
    "). Make sure it's awake, then enter its name or address. On the same Wi-Fi that's its name "
    "ending in .local; anywhere else, its Tailscale address.";
constexpr std::string_view kExampleHost = "studio-mac.local";

constexpr std::string_view kPageStart =
    "<body style=\"font:15px -apple-system,'IBM Plex Sans',sans-serif;background:#F4F4F4;"
    "color:#161616;display:flex;align-items:center;justify-content:center;height:92vh;"
    "margin:0\">\n"
    "<div style=\"background:#fff;padding:32px;width:440px;display:flex;flex-direction:column;"
    "gap:12px\">\n"
    "<b style=\"font-size:18px\">Connect ";
constexpr std::string_view kAfterApp =
    " to the Marlwick Mac</b>\n"
    "<span style=\"color:#525252;line-height:1.5\">";
constexpr std::string_view kAfterExplanation =
    "</span>\n"
    "<input id=\"a\" placeholder=\"";
constexpr std::string_view kAfterPlaceholder = "\" value=\"";
constexpr std::string_view kPageEnd =
    "\" style=\"font:inherit;height:40px;border:0;border-bottom:1px solid #8D8D8D;"
    "background:#F4F4F4;padding:0 12px\">\n"
    "<div style=\"display:flex;gap:8px\"><button "
    "onclick=\"window.webkit.messageHandlers.mwserver.postMessage(document.getElementById('a')."
    "value)\" style=\"font:inherit;height:40px;padding:0 18px;border:0;background:#0F62FE;"
    "color:#fff;cursor:pointer\">Connect</button>\n"
    "<button onclick=\"window.webkit.messageHandlers.mwserver.postMessage('')\" "
    "style=\"font:inherit;height:40px;padding:0 14px;border:0;background:transparent;"
    "color:#0F62FE;cursor:pointer\">Try again</button></div>\n"
    "</div></body>";

// What discovery tried, in its order, naming this machine as the user knows it rather than
// by its loopback address.
std::string triedList(const std::optional<std::string>& stored,
                      const std::vector<std::string>& builtIns) {
  std::string list(kThisMac);
  const auto add = [&](const std::string& host) {
    list += kListSeparator;
    list += host;
  };
  if (stored) add(*stored);
  for (const auto& host : builtIns) add(host);
  return list;
}

}  // namespace

std::string askPage(const platform::Environment& environment, const platform::Bundle& bundle,
                    const std::string& app, const std::optional<std::string>& error) {
  const auto stored = saved(environment);

  // Hosts come from a hand-editable file and the bundle, and the error from the caller, so
  // every inserted value is escaped before it lands in markup or in an attribute. The fixed
  // texts are not: their apostrophes are meant to show as they are.
  std::string page(kPageStart);
  page += text::escapeMarkupText(app);
  page += kAfterApp;
  if (error) {
    page += text::escapeMarkupText(*error);
  } else {
    page += kExplanationStart;
    page += text::escapeMarkupText(triedList(stored, builtIn(bundle)));
    page += kExplanationEnd;
  }
  page += kAfterExplanation;
  page += kExampleHost;
  page += kAfterPlaceholder;
  page += text::escapeHtml(stored.value_or(""));
  page += kPageEnd;
  return page;
}

}  // namespace mw::SuiteServer
