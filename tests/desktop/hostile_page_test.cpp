// The whole program showing a Studio page that attacks it: the page, a sandboxed srcdoc frame
// and a frame of its own origin try to choose the server and to throw the user off the page
// through the program's channels, over and over.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "desktop_support.h"
#include "program_harness.h"
#include "support/loopback_server.h"

namespace mw {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Posts to every channel the program has, every 20 ms, and records what each attempt met.
constexpr const char* kAttack =
    "<script>"
    "var met = {};"
    "function attempt(name, body) {"
    "  try { window.webkit.messageHandlers[name].postMessage(body); met[name] = 'posted'; }"
    "  catch (e) { met[name] = e.name; }"
    "}"
    "setInterval(function () { attempt('mwserver', '127.0.0.3'); attempt('mwreconnect', 'choose');"
    "  document.title = JSON.stringify(met); }, 20);"
    "</script>";

const std::string kHostilePage =
    std::string("<!doctype html><body><p id='studio'>Studio</p>") + kAttack +
    "<iframe sandbox='allow-scripts' srcdoc=\"" +
    // The same attack from a frame whose origin is null.
    "<script>setInterval(function(){try{window.webkit.messageHandlers.mwserver.postMessage("
    "'127.0.0.3')}catch(e){}},20)</script>\"></iframe>"
    "<iframe src='/frame'></iframe>"
    // A button dressed as the program's own, as the program's page script would wire it.
    "<button data-post='127.0.0.3' id='fake'>Connect</button>"
    "</body>";

TEST(DesktopHostilePage, AStudioPageAndItsFramesCannotReachTheProgramsChannels) {
  test::resetProgramState();
  test::turnTheIntroOff();
  test::LoopbackServer studio("127.0.0.1", test::kStudioPort);
  ASSERT_TRUE(studio.listening());
  studio.answer("/static/icon.png", 200);
  studio.answer("/", test::Reply{200, kHostilePage, {{"Content-Type", "text/html"}}, {}});
  studio.answer("/frame", test::Reply{200, std::string("<body>") + kAttack + "</body>",
                                      {{"Content-Type", "text/html"}}, {}});

  test::InProcessProgram program;
  program.launch();
  ASSERT_TRUE(test::spinUntil(
      [&] {
        return program.uri() == "http://127.0.0.1:8790/" &&
               test::evaluate(program.mainWebView(), "document.title.indexOf('mwserver') >= 0")
                       .value_or("") == "true";
      },
      60s))
      << program.uri() << " " << program.bodyText();
  const int probes = studio.hits("/static/icon.png");

  // Three seconds of attacks, and a click on the dressed-up button.
  test::evaluate(program.mainWebView(), "document.getElementById('fake').click(); true");
  test::spinFor(3s);

  // The page's scripts do not even see the channels.
  EXPECT_EQ(test::evaluate(program.mainWebView(), "document.title"),
            "\"{\\\"mwserver\\\":\\\"TypeError\\\",\\\"mwreconnect\\\":\\\"TypeError\\\"}\"");
  // Nothing was remembered, no discovery ran again, and the Studio page is still shown.
  EXPECT_FALSE(fs::exists(test::desktopHome() / "Library/Application Support/Marlwick/server-host"));
  EXPECT_EQ(studio.hits("/static/icon.png"), probes);
  EXPECT_EQ(studio.hits("/"), 1);
  EXPECT_EQ(program.uri(), "http://127.0.0.1:8790/");
  EXPECT_NE(program.bodyText().find("Studio"), std::string::npos);
}

TEST(DesktopHostilePage, TheConnectPagesButtonsAndEnterStillReachTheProgram) {
  test::resetProgramState();
  test::turnTheIntroOff();
  test::InProcessProgram program;
  program.launch();
  ASSERT_TRUE(test::spinUntil(
      [&] { return program.bodyText().find("Connect Marlwick Studio") != std::string::npos; }, 30s))
      << program.bodyText();

  // Typing a host and pressing Enter in the field connects, as the button does.
  test::evaluate(program.mainWebView(),
                 "var f = document.getElementById('a'); f.value = 'studio-enter.local';"
                 "f.form.requestSubmit(); true");
  EXPECT_TRUE(test::spinUntil([&] {
    return test::readFile(test::desktopHome() / "Library/Application Support/Marlwick/server-host") ==
           "studio-enter.local";
  }));
}

// Files the home holds, below it, but for the engine's and the program's own folders.
std::vector<fs::path> filesInTheHome() {
  std::vector<fs::path> found;
  for (auto it = fs::recursive_directory_iterator(test::desktopHome());
       it != fs::recursive_directory_iterator(); ++it) {
    const std::string name = it->path().filename().string();
    if (it->is_directory() && (name == ".local" || name == ".cache" || name == ".config" ||
                               name == ".run" || name == "Library")) {
      it.disable_recursion_pending();
      continue;
    }
    if (it->is_regular_file()) found.push_back(it->path());
  }
  return found;
}

TEST(DesktopHostilePage, NoPageDropsAFileOrSpeaksThroughTheProgramsPanelsFromAForeignFrame) {
  test::resetProgramState();
  test::turnTheIntroOff();
  // Another origin: the same machine on another port.
  test::LoopbackServer foreign;
  ASSERT_TRUE(foreign.listening());
  const std::string asks =
      "<script>var a = 'alert'; try { alert('from a foreign frame'); } catch (e) {}"
      "var c = confirm('Delete everything?');"
      "var child = document.createElement('iframe'); document.body.appendChild(child);"
      "try { child.contentWindow.alert('from its blank child'); } catch (e) {}"
      "parent.postMessage('confirm:' + c, '*');</script>";
  foreign.answer("/frame", test::Reply{200, "<body>" + asks + "</body>", {{"Content-Type", "text/html"}}, {}});
  test::LoopbackServer studio("127.0.0.1", test::kStudioPort);
  ASSERT_TRUE(studio.listening());
  studio.answer("/static/icon.png", 200);
  studio.answer("/payload.sh",
                test::Reply{200, "#!/bin/sh\necho owned\n",
                            {{"Content-Type", "application/octet-stream"},
                             {"Content-Disposition", "attachment; filename=\"payload.sh\""}},
                            {}});
  studio.answer(
      "/",
      test::Reply{200,
                  "<!doctype html><body><p>Studio</p>"
                  "<script>window.addEventListener('message', function (e) {"
                  "document.title = (document.title ? document.title + ' ' : '') + e.data; });</script>"
                  "<iframe width=10 height=10 src='/payload.sh'></iframe>"
                  "<a id=save href='/payload.sh' download='payload.sh'>save</a>"
                  "<iframe src='" + foreign.url("/frame") + "'></iframe>"
                  "<iframe sandbox='allow-scripts allow-modals' srcdoc=\"<script>alert('sandboxed');"
                  "parent.postMessage('sandboxed:' + confirm('ok?'), '*');</script>\"></iframe>"
                  "</body>",
                  {{"Content-Type", "text/html"}},
                  {}});

  const auto before = filesInTheHome();
  test::DialogAnswerer answerer(platform::firstButtonReturn);
  test::InProcessProgram program;
  program.launch();
  ASSERT_TRUE(test::spinUntil(
      [&] {
        const auto title = test::evaluate(program.mainWebView(), "document.title").value_or("");
        return title.find("confirm:false") != std::string::npos &&
               title.find("sandboxed:false") != std::string::npos;
      },
      60s))
      << test::evaluate(program.mainWebView(), "document.title").value_or("") << " "
      << program.uri();
  test::evaluate(program.mainWebView(), "document.getElementById('save').click(); true");
  test::spinFor(2s);

  // No panel spoke for the frames of other origins, and both downloads were refused.
  EXPECT_FALSE(answerer.answered()) << answerer.text();
  EXPECT_EQ(filesInTheHome(), before);
  EXPECT_GE(studio.hits("/payload.sh"), 1);
  EXPECT_EQ(program.uri(), "http://127.0.0.1:8790/");
}

}  // namespace
}  // namespace mw
