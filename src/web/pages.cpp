/*
 * Builds the HTML of the program's own pages as strings. Each page starts with open(), which
 * writes the shared style, the escaped title and a body tag that may name a channel, and ends with
 * kClose. Buttons carry their message in data-post, and the connect form names its field in
 * data-post-field. pageScript later reads these attributes in the shown document and posts to the
 * channel the body names. The channel in each returned Page matches the one written into its body.
 */
#include "web/pages.h"

#include "common/text.h"

namespace mw::pages {

namespace {

// One look for every page of ours: the desktop's own type, the Studio's greys and blue, and
// their dark counterparts when the desktop prefers dark (the engine follows the desktop's
// preference in `prefers-color-scheme`).
constexpr const char* kStyle =
    "<meta name=\"color-scheme\" content=\"light dark\"><style>"
    ":root{color-scheme:light dark;--bg:#f4f4f4;--card:#fff;--text:#161616;--muted:#525252;"
    "--line:#8d8d8d;--field:#f4f4f4;--accent:#0f62fe;--on-accent:#fff;--warn:#da1e28}"
    "@media (prefers-color-scheme:dark){:root{--bg:#161616;--card:#262626;--text:#f4f4f4;"
    "--muted:#c6c6c6;--line:#6f6f6f;--field:#393939;--accent:#78a9ff;--on-accent:#161616;"
    "--warn:#ff8389}}"
    "html,body{height:100%;margin:0}"
    "body{font:15px system-ui,-apple-system,'Cantarell','IBM Plex Sans',sans-serif;"
    "background:var(--bg);color:var(--text);line-height:1.5}"
    ".center{height:100%;display:flex;flex-direction:column;align-items:center;"
    "justify-content:center;text-align:center}"
    ".quiet{color:var(--muted)}.small{font-size:12px}"
    ".page{box-sizing:border-box;padding:40px;max-width:720px}"
    // An address a server named may be long and have no space to break at.
    ".message{white-space:pre-wrap;overflow-wrap:anywhere}"
    "h1{font-size:20px;font-weight:600;margin:0 0 12px}"
    ".card{background:var(--card);padding:32px;width:440px;max-width:calc(100vw - 64px);"
    "box-sizing:border-box;display:flex;flex-direction:column;gap:12px;text-align:left}"
    ".card h1{font-size:18px;margin:0}"
    "input{font:inherit;height:40px;border:0;border-bottom:1px solid var(--line);"
    "background:var(--field);color:var(--text);padding:0 12px}"
    "input:focus{outline:2px solid var(--accent);outline-offset:-2px}"
    ".note{color:var(--warn);font-size:13px}.note:empty{display:none}"
    ".buttons{display:flex;gap:8px;flex-wrap:wrap}"
    ".page .buttons{margin-top:16px}"
    "button{font:inherit;height:40px;padding:0 18px;border:0;cursor:pointer;"
    "background:var(--accent);color:var(--on-accent)}"
    "button.secondary{background:transparent;color:var(--accent);padding:0 14px}"
    "button:focus-visible{outline:2px solid var(--accent);outline-offset:2px}"
    "</style>";

// The style, the title that names the page (to assistive technologies, which read it as the
// document's name), and the body, naming the channel its buttons post to.
std::string open(const std::string& title, const std::optional<std::string>& channel) {
  // No html or head element is written: the HTML parser supplies them, and the meta, style and
  // title before the body tag end up in the head.
  std::string page = kStyle;
  page += "<title>" + text::escapeMarkupText(title) + "</title>";
  page += "<body";
  // The channel sits inside a double-quoted attribute, so it gets attribute escaping rather than
  // text escaping. Without a channel, pageScript finds no name and wires nothing.
  if (channel) page += " data-mw-channel=\"" + text::escapeHtml(*channel) + "\"";
  page += ">";
  return page;
}

// Every page ends with this; the parser closes the implied html element itself.
constexpr const char* kClose = "</body>";

// type="button" keeps a click from submitting any enclosing form; the posted text is the escaped
// data-post attribute.
std::string button(const Button& b, bool secondary) {
  return std::string("<button type=\"button\"") + (secondary ? " class=\"secondary\"" : "") +
         " data-post=\"" + text::escapeHtml(b.message) + "\">" + text::escapeMarkupText(b.label) +
         "</button>";
}

// An empty list adds nothing, so no empty flex row is left on the page. Only the first button
// keeps the accent style: with Try now and Choose another server, the second gets the secondary
// class.
std::string buttonRow(const std::vector<Button>& buttons) {
  if (buttons.empty()) return "";
  std::string row = "<div class=\"buttons\">";
  for (std::size_t i = 0; i < buttons.size(); ++i) row += button(buttons[i], i > 0);
  return row + "</div>";
}

}  // namespace

// The starting page's two lines.
constexpr const char* kStartingName = "Marlwick Studio";
// Both the page and startingPicture use these same strings, so the first frame and the page itself
// show the same text.
constexpr const char* kStartingStatus = "Starting\u2026";

// The starting page has no buttons, so it has no channel either.
Page starting() {
  return {Kind::Starting,
          open(kStartingName, std::nullopt) + "<main class=\"center quiet\"><div>" + kStartingName +
              "</div><div class=\"small\">" + kStartingStatus + "</div></main>" + kClose,
          std::nullopt};
}

platform::PagePicture startingPicture() {
  return {platform::PagePicture::Look::StartingPage, kStartingName, "", kStartingStatus};
}

Page connecting() {
  return {Kind::Connecting,
          open("Connecting\u2026", std::nullopt) +
              "<main class=\"center quiet\">Connecting\u2026</main>" + kClose,
          std::nullopt};
}

// With no buttons the channel is dropped from both the body and the returned Page. For example,
// message("x", {}, "ch") has no channel, which keeps the rule that a page without buttons has
// none.
Page message(const std::string& text, const std::vector<Button>& buttons,
             const std::optional<std::string>& channel) {
  // The message is plain text: escaped so that it can never become markup.
  return {Kind::Message,
          open("Marlwick Studio", buttons.empty() ? std::nullopt : channel) +
              "<main class=\"page\" role=\"alert\">" + "<div class=\"message\">" +
              text::escapeMarkupText(text) + "</div>" + buttonRow(buttons) + "</main>" + kClose,
          buttons.empty() ? std::nullopt : channel};
}

// The heading is left unescaped here because it is escaped where it is used, once in the title and
// once in the h1.
Page connect(const ConnectForm& form) {
  const std::string heading = "Connect " + form.app + " to the Marlwick computer";
  std::string page = open(heading, form.channel);
  // The form is named by its heading and described by the explanation, so that a screen
  // reader entering it says what it is for.
  page +=
      "<main class=\"center\"><form class=\"card\" data-post-field=\"a\" "
      "aria-labelledby=\"heading\" aria-describedby=\"explanation\">";
  // This id is the one the form's aria-labelledby names.
  page += "<h1 id=\"heading\">" + text::escapeMarkupText(heading) + "</h1>";
  page += "<span id=\"explanation\" class=\"quiet\">" + text::escapeMarkupText(form.explanation) +
          "</span>";
  // The id "a" matches the form's data-post-field, so on submit pageScript posts this field's
  // value. The value is an attribute and gets attribute escaping.
  page +=
      "<input id=\"a\" name=\"host\" autofocus autocomplete=\"off\" spellcheck=\"false\" "
      "aria-label=\"Name or address of the Studio computer\" aria-describedby=\"note\" "
      "placeholder=\"studio.local\" value=\"" +
      text::escapeHtml(form.field) + "\">";
  // An empty note is hidden by the .note:empty rule, and role="status" lets changes to it be
  // announced.
  page += "<div id=\"note\" class=\"note\" role=\"status\">" + text::escapeMarkupText(form.note) +
          "</div>";
  // Connect is a submit button and so goes through the form's submit handler, which posts the
  // field. Try again posts its empty data-post text.
  page +=
      "<div class=\"buttons\"><button type=\"submit\">Connect</button>"
      "<button type=\"button\" class=\"secondary\" data-post=\"\">Try again</button></div>";
  page += "</form></main>";
  page += kClose;
  return {Kind::Connect, std::move(page), form.channel};
}

// The double line feed only shows as a gap inside a message page, whose .message class keeps line
// feeds.
std::string foreignListenerText(long long port) {
  return "Another user's program holds port " + std::to_string(port) +
         " on this computer.\n\nMarlwick Studio sends it nothing, and your Studio service can't "
         "start while that program keeps the port. Once it has let go, choose Restart Studio "
         "Service.";
}

// Kept separate so that an in-place update of the last-try line uses the same wording as the page.
std::string lastTryText(const std::string& time) {
  return "Trying again by itself. Last tried at " + time + ".";
}

Page reconnecting(const Reconnecting& v) {
  std::string page = open(v.heading, v.channel);
  page += "<main class=\"page\" role=\"alert\"><h1>" + text::escapeMarkupText(v.heading) + "</h1>";
  page += "<div>" + text::escapeMarkupText(v.reason) + "</div>";
  page += "<div>Server: " + text::escapeMarkupText(v.server) +
          (v.thisComputer ? " (this computer)" : "") + "</div>";
  // The element's id comes from lastTryElement, so an in-place update can find this line later.
  page += "<div id=\"" + std::string(lastTryElement) + "\" class=\"quiet\">" +
          text::escapeMarkupText(lastTryText(v.lastTry)) + "</div>";
  // The posted texts are fixed: "retry" and "choose".
  page += buttonRow({{"Try now", "retry"}, {"Choose another server\u2026", "choose"}});
  page += "</main>";
  page += kClose;
  return {Kind::Reconnecting, std::move(page), v.channel};
}

Page crashed(const std::string& channel) {
  constexpr const char* heading = "The Studio page keeps closing";
  // This page always has a channel, because its one button must post.
  std::string page = open(heading, channel);
  page += std::string("<main class=\"page\" role=\"alert\"><h1>") + heading +
          "</h1>"
          "<div>Its page stopped working several times in a row, so Marlwick Studio has stopped "
          "reopening it.</div>";
  page += buttonRow({{"Try again", "retry"}});
  page += "</main>";
  page += kClose;
  return {Kind::Crashed, std::move(page), channel};
}

// The script runs only in a document whose address is about:blank, which is how a page shown from
// a string reports itself. It then wires buttons and the form only when the body's channel exists
// among the registered message handlers. Focusing and selecting the autofocus field runs even
// without a channel, so the connect page's stored host is selected and typing replaces it.
const std::string& pageScript() {
  // Only a document of ours: shown from a string (so about:blank) and naming its channel.
  // Listeners added here run in this world, the only one where the channels exist.
  static const std::string script =
      "(function(){"
      "if(location.href!=='about:blank'||!document.body)return;"
      "var name=document.body.getAttribute('data-mw-channel');"
      "var handlers=window.webkit&&window.webkit.messageHandlers;"
      "var channel=name&&handlers&&handlers[name];"
      "if(channel){"
      "document.querySelectorAll('button[data-post]').forEach(function(b){"
      "b.addEventListener('click',function(e){e.preventDefault();"
      "channel.postMessage(b.getAttribute('data-post'));});});"
      "document.querySelectorAll('form[data-post-field]').forEach(function(f){"
      "f.addEventListener('submit',function(e){e.preventDefault();"
      "var field=document.getElementById(f.getAttribute('data-post-field'));"
      "channel.postMessage(field?field.value:'');});});}"
      "var first=document.querySelector('[autofocus]');"
      "if(first){first.focus();if(first.select)first.select();}"
      "})();";
  // The script text is built once and the same string is returned on every later call.
  return script;
}

}  // namespace mw::pages
