/*
 * Checks the program's own pages: each page kind must show the expected visible text, document
 * title and post channel. All pages must share one stylesheet with a dark-mode rule and carry no
 * script of their own. Any text a caller passes in must be escaped rather than read as markup. The
 * connect page must tie its field, form and buttons together for assistive technologies. Text is
 * compared through the rig's visibleText, so most checks concern what a reader sees rather than
 * exact markup.
 */
#include <gtest/gtest.h>

#include <string>

#include "support/fake/part_rig.h"
#include "web/pages.h"

namespace mw {
namespace {

using fake::visibleText;

// The document's name, as assistive technologies read it.
std::string titleOf(const std::string& html) {
  // Finds the first title tags by plain search. The title comes back still escaped, which is why
  // the connect case expects &lt;Beta&gt; here while its visible text shows the angle brackets.
  const auto start = html.find("<title>");
  const auto end = html.find("</title>");
  // A page missing either tag yields an empty string, so a missing title fails the equality check
  // instead of reaching substr with a bad position.
  if (start == std::string::npos || end == std::string::npos) return "";
  // Seven is the length of "<title>". For "<title>Hi</title>", start is 0 and end is 9, so
  // substr(7, 2) gives "Hi".
  return html.substr(start + 7, end - start - 7);
}

TEST(Pages, TheStartingPagesPictureShowsTheLinesThePageShows) {
  // The platform paints the picture until the page's first frame replaces it: a picture with
  // other words would change under the user's eyes.
  const platform::PagePicture picture = pages::startingPicture();
  EXPECT_EQ(picture.look, platform::PagePicture::Look::StartingPage);
  // The title and status joined by one newline must equal the page's visible lines exactly, so
  // wording changed in one place must change in the other.
  EXPECT_EQ(picture.title + "\n" + picture.status, visibleText(pages::starting().html));
}

TEST(Pages, EachShowsItsTextIsNamedAndNamesTheChannelItsButtonsPostTo) {
  struct Case {
    const char* name;
    pages::Page page;
    pages::Kind kind;
    std::string text;
    std::optional<std::string> channel;
    std::string title;
  };
  // Visible text lists every line, button labels included, joined by newlines. Pages without
  // buttons carry no channel.
  const Case cases[] = {
      {"starting", pages::starting(), pages::Kind::Starting, "Marlwick Studio\nStarting\u2026",
       std::nullopt, "Marlwick Studio"},
      {"connecting", pages::connecting(), pages::Kind::Connecting, "Connecting\u2026", std::nullopt,
       "Connecting\u2026"},
      {"message",
       pages::message("Couldn't start Marlwick Studio.\n\nCheck /srv/studio/data/studio.log"),
       pages::Kind::Message, "Couldn't start Marlwick Studio.\n\nCheck /srv/studio/data/studio.log",
       std::nullopt, "Marlwick Studio"},
      {"message with buttons",
       pages::message("Not found.",
                      {{"Try again", "retry"}, {"Choose another server\u2026", "choose"}},
                      "mwreconnect"),
       pages::Kind::Message, "Not found.\nTry again\nChoose another server\u2026", "mwreconnect",
       "Marlwick Studio"},
      {"reconnecting",
       pages::reconnecting({.reason = "The connection to the Studio broke off.",
                            .server = "127.0.0.1",
                            .thisComputer = true,
                            .lastTry = "10:04:05",
                            .channel = "mwreconnect"}),
       pages::Kind::Reconnecting,
       "Marlwick Studio can't reach the Studio\nThe connection to the Studio broke off.\n"
       "Server: 127.0.0.1 (this computer)\nTrying again by itself. Last tried at 10:04:05.\n"
       "Try now\nChoose another server\u2026",
       "mwreconnect", "Marlwick Studio can't reach the Studio"},
      {"crashed", pages::crashed("mwreconnect"), pages::Kind::Crashed,
       "The Studio page keeps closing\nIts page stopped working several times in a row, so "
       "Marlwick Studio has stopped reopening it.\nTry again",
       "mwreconnect", "The Studio page keeps closing"},
      {"connect", pages::connect({.app = "Studio <Beta>", .channel = "mwserver"}),
       pages::Kind::Connect, "Connect Studio <Beta> to the Marlwick computer\nConnect\nTry again",
       "mwserver", "Connect Studio &lt;Beta&gt; to the Marlwick computer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.page.kind, c.kind);
    EXPECT_EQ(visibleText(c.page.html), c.text);
    EXPECT_EQ(c.page.channel, c.channel);
    EXPECT_EQ(titleOf(c.page.html), c.title);
    // A page with buttons must name its channel in a data-mw-channel attribute. One without
    // buttons must not contain the attribute at all.
    if (c.channel)
      EXPECT_NE(c.page.html.find("data-mw-channel=\"" + *c.channel + "\""), std::string::npos);
    else
      EXPECT_EQ(c.page.html.find("data-mw-channel"), std::string::npos);
  }
}

TEST(Pages, ShareOneLookThatFollowsTheDesktopsDarkPreferenceAndRunNoScriptOfTheirOwn) {
  // Everything before the closing style tag counts as a page's look. Equal prefixes mean every
  // page opens with identical markup and style.
  const auto style = [](const pages::Page& page) {
    return page.html.substr(0, page.html.find("</style>"));
  };
  for (const auto& page :
       {pages::starting(), pages::connecting(), pages::message("x"), pages::crashed("c"),
        pages::connect({.app = "Marlwick Studio", .channel = "mwserver"})}) {
    EXPECT_EQ(style(page), style(pages::starting()));
    // The dark-mode media query is matched exactly as written, with no space after the colon, so
    // reformatting the stylesheet fails this check.
    EXPECT_NE(page.html.find("prefers-color-scheme:dark"), std::string::npos);
    // Nothing in a page of ours can post: only the program's script, in its own world, can.
    EXPECT_EQ(page.html.find("<script"), std::string::npos);
    // Inline handlers and references to messageHandlers are ruled out along with script tags, so
    // no part of the markup can post a message.
    EXPECT_EQ(page.html.find("onclick"), std::string::npos);
    EXPECT_EQ(page.html.find("messageHandlers"), std::string::npos);
  }
}

TEST(Pages, TextsAreNeverMarkup) {
  // Mixes a tag carrying an event handler, an ampersand and double quotes, so both element text
  // and attribute escaping are exercised.
  const std::string hostile = "<img src=x onerror=alert(1)> & \"quoted\"";
  const auto message = pages::message(hostile);
  EXPECT_EQ(message.html.find("<img"), std::string::npos);
  // The visible text must equal the input exactly: escaping may neither drop nor double any
  // character.
  EXPECT_EQ(visibleText(message.html), hostile);

  const auto connect = pages::connect({.app = "Studio <Beta>",
                                       .explanation = hostile,
                                       .field = "\"><script>alert(1)</script>",
                                       .note = hostile,
                                       .channel = "mwserver"});
  EXPECT_EQ(connect.html.find("<img"), std::string::npos);
  EXPECT_EQ(connect.html.find("<script"), std::string::npos);
  // The field value sits inside a double-quoted attribute. Its quote and angle brackets must
  // therefore appear as &quot;, &gt; and &lt;.
  EXPECT_NE(connect.html.find("value=\"&quot;&gt;&lt;script&gt;"), std::string::npos);
}

TEST(Pages, TheConnectPageLabelsItsFieldAndSaysWhyBesideIt) {
  const auto page = pages::connect({.app = "Marlwick Studio",
                                    .explanation = "Couldn't find it.",
                                    .field = "bücher.example",
                                    .note = "Only names made of a\u2013z can be used.",
                                    .channel = "mwserver"});
  // The field's own value is not part of the visible text. The note comes after the explanation
  // and before both buttons.
  EXPECT_EQ(visibleText(page.html),
            "Connect Marlwick Studio to the Marlwick computer\nCouldn't find it.\n"
            "Only names made of a\u2013z can be used.\nConnect\nTry again");
  // The input's id must match the form's data-post-field value checked below, since that attribute
  // names the field whose text is posted.
  EXPECT_NE(page.html.find("<input id=\"a\""), std::string::npos);
  EXPECT_NE(page.html.find("aria-label=\"Name or address of the Studio computer\""),
            std::string::npos);
  // The non-ASCII host is kept in the value attribute as typed, with no conversion.
  EXPECT_NE(page.html.find("value=\"bücher.example\""), std::string::npos);
  // Enter in the field submits the form, which posts the field's text.
  EXPECT_NE(page.html.find("<form class=\"card\" data-post-field=\"a\""), std::string::npos);
  // The form is named by its heading and described by the explanation.
  EXPECT_NE(page.html.find("aria-labelledby=\"heading\" aria-describedby=\"explanation\""),
            std::string::npos);
  EXPECT_NE(page.html.find("<button type=\"submit\">Connect</button>"), std::string::npos);
  // "Try again" posts an empty body. On the server channel, the script bridge tests treat that
  // body as a retry that stores nothing.
  EXPECT_NE(page.html.find("data-post=\"\">Try again</button>"), std::string::npos);
}

}  // namespace
}  // namespace mw
