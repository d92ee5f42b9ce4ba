// The whole program in the real engine against a Studio of the test's own on the Studio port,
// answering its page with what a broken or misconfigured server sends: an error, a missing
// page, a redirect to another site, a circle of redirects. Each time the user gets a page of
// the program's own that says what happened and offers a way on.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "desktop_support.h"
#include "program_harness.h"
#include "support/loopback_server.h"

namespace mw {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const test::HeaderList kHtml = {{"Content-Type", "text/html"}};

class DesktopServerAnswers : public ::testing::Test {
 protected:
  void SetUp() override {
    test::resetProgramState();
    test::turnTheIntroOff();
    ASSERT_TRUE(studio.listening());
    studio.answer("/static/icon.png", 200);
    // Made once the settings say no intro: the program reads them as it is made.
    program_ = std::make_unique<test::InProcessProgram>();
  }

  bool bodyHas(const std::string& text) {
    return program().bodyText().find(text) != std::string::npos;
  }
  // Presses a button of the page shown, as the user's click would.
  void press(const std::string& message) {
    test::evaluate(program().mainWebView(),
                   "document.querySelector('button[data-post=\"" + message + "\"]').click(); true");
  }

  test::LoopbackServer studio{"127.0.0.1", test::kStudioPort};
  std::unique_ptr<test::InProcessProgram> program_;
  test::InProcessProgram& program() { return *program_; }
};

TEST_F(DesktopServerAnswers, AnErrorAnswerShowsTheReconnectingPageAndTheStudioReturnsByItself) {
  studio.answer("/", test::Reply{500, "<body>Traceback: the server's own error</body>", kHtml, {}});
  program().launch();
  ASSERT_TRUE(test::spinUntil(
      [&] { return bodyHas("The Studio answered with an error (500 Internal Server Error)."); },
      30s))
      << program().bodyText();
  EXPECT_TRUE(bodyHas("The Studio is having trouble")) << program().bodyText();
  EXPECT_FALSE(bodyHas("Traceback")) << program().bodyText();
  EXPECT_TRUE(program().controller().reconnect().reconnecting());

  // Tries go on by themselves, page and all, and the Studio page comes back once it works.
  ASSERT_TRUE(test::spinUntil([&] { return studio.hits("/") >= 3; }, 15s)) << studio.hits("/");
  studio.answer("/", test::Reply{200, "<body><p>Studio is back</p></body>", kHtml, {}});
  ASSERT_TRUE(test::spinUntil([&] { return bodyHas("Studio is back"); }, 15s))
      << program().bodyText();
  EXPECT_EQ(program().uri(), "http://127.0.0.1:8790/");
  EXPECT_TRUE(test::spinUntil([&] { return !program().controller().reconnect().reconnecting(); }));
}

TEST_F(DesktopServerAnswers, AMissingStudioPageNamesTheAddressAndTryAgainBringsItWhenItIsThere) {
  studio.answer("/", test::Reply{404, "<body>Nothing here</body>", kHtml, {}});
  program().launch();
  ASSERT_TRUE(test::spinUntil(
      [&] { return bodyHas("has no page at http://127.0.0.1:8790/ (404 Not Found)."); }, 30s))
      << program().bodyText();
  EXPECT_TRUE(bodyHas("Try again")) << program().bodyText();
  EXPECT_TRUE(bodyHas("Choose another server\u2026")) << program().bodyText();
  // Nothing is tried by itself: the same answer would come back.
  test::spinFor(2s);
  EXPECT_EQ(studio.hits("/"), 1);

  studio.answer("/", test::Reply{200, "<body><p>Studio</p></body>", kHtml, {}});
  press("retry");
  ASSERT_TRUE(test::spinUntil([&] { return program().uri() == "http://127.0.0.1:8790/"; }))
      << program().bodyText();
  EXPECT_TRUE(test::spinUntil([&] { return bodyHas("Studio"); })) << program().bodyText();
  EXPECT_EQ(studio.hits("/"), 2);
}

TEST_F(DesktopServerAnswers, ARedirectToAnotherSiteIsNamedAndNeverOpenedNotEvenByReload) {
  const fs::path opened = test::registerRecordingUrlHandler();
  test::LoopbackServer elsewhere("127.0.0.2");
  ASSERT_TRUE(elsewhere.listening());
  const std::string target = elsewhere.url("/landing");
  studio.redirect("/", target);
  program().launch();
  ASSERT_TRUE(test::spinUntil(
      [&] {
        return bodyHas("The Studio at 127.0.0.1 sent the window on to " + target +
                       ", which Marlwick Studio does not open by itself.");
      },
      30s))
      << program().bodyText() << " " << program().uri() << " " << studio.hits("/");
  EXPECT_TRUE(bodyHas("Try again")) << program().bodyText();
  EXPECT_TRUE(bodyHas("Choose another server\u2026")) << program().bodyText();

  // Reload asks the Studio again, each time, and never hands the target to the browser.
  for (int i = 0; i < 3; ++i) {
    program().controller().reloadWeb();
    ASSERT_TRUE(test::spinUntil([&] { return studio.hits("/") >= 2 + i; }, 10s));
    ASSERT_TRUE(test::spinUntil([&] { return bodyHas("sent the window on to"); }))
        << program().bodyText();
  }
  test::spinFor(1s);
  EXPECT_FALSE(fs::exists(opened)) << test::readFile(opened).value_or("");
  EXPECT_EQ(elsewhere.hits("/landing"), 0);

  // "Choose another server…" leads to the connect page.
  press("choose");
  EXPECT_TRUE(test::spinUntil([&] { return bodyHas("Connect Marlwick Studio"); }))
      << program().bodyText();
}

TEST_F(DesktopServerAnswers, ACircleOfRedirectsEndsOnAPageOfTheProgramsOwn) {
  studio.redirect("/", "/a");
  studio.redirect("/a", "/");
  program().launch();
  ASSERT_TRUE(test::spinUntil(
      [&] { return bodyHas("kept sending the window from one address to another"); }, 30s))
      << program().bodyText();
  EXPECT_FALSE(bodyHas("redirections")) << program().bodyText();
  EXPECT_TRUE(bodyHas("Try again")) << program().bodyText();
  // The program's own page, in its look: one of its generated pages, not the engine's.
  EXPECT_EQ(program().uri(), "about:blank");
}

}  // namespace
}  // namespace mw
