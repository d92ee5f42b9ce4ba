// The whole program on the real GTK front end and WebKitGTK, against the demo Studio service,
// each test in a private home, on a private display, session bus and loopback network.
// What the window shows is read from its web view; what the program asked of the Studio is
// read from the service's request log.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>

#include "desktop_support.h"
#include "program_harness.h"

namespace mw {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using test::desktopHome;
using test::evaluate;
using test::firstRequest;
using test::permissionsOf;
using test::readFile;
using test::studioRequests;

// Checks `condition` every tenth of a second, running the main loop in between, until it
// holds or `timeout` has passed. For conditions that ask another process (an HTTP request,
// a file), where checking in a tight loop would only add load.
bool eventually(const std::function<bool()>& condition,
                std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    test::spinFor(100ms);
  }
  return true;
}

// Every test starts from a home without the program's state, also when several run in one
// process.
class EndToEnd : public ::testing::Test {
 protected:
  void SetUp() override { test::resetProgramState(); }
};
using EndToEndLocalService = EndToEnd;
using EndToEndSuiteSession = EndToEnd;
using EndToEndConnectPage = EndToEnd;
using EndToEndLinks = EndToEnd;
using EndToEndDialogs = EndToEnd;

fs::path sharedFolder() { return desktopHome() / "Library/Application Support/Marlwick"; }

// The Studio page has been loaded into the main view from the local service and has run its
// script (the controls it wires up are there).
bool showsStudioPage(test::InProcessProgram& program) {
  return program.uri() == "http://127.0.0.1:8790/" &&
         evaluate(program.mainWebView(), "!!document.getElementById('confirm-result')")
                 .value_or("") == "true";
}

std::string pageValue(test::InProcessProgram& program, const std::string& expression) {
  return evaluate(program.mainWebView(), expression).value_or("");
}

// -- Launch agent and service ----------------------------------------------------------------

// The built program, started as a user would start it, in a home that has a Studio folder but
// no launch agent and no service yet.
TEST_F(EndToEndLocalService, FromAnEmptyHomeTheAgentIsInstalledAndTheStudioPageLoads) {
  const fs::path studio = test::installStudioFolder();
  ASSERT_FALSE(test::studioAnswers());
  test::LaunchAgentCleanup cleanup;
  test::ChildProgram program;
  ASSERT_TRUE(program.running());

  // The window asks for the Studio page once the service it started answers.
  std::optional<nlohmann::json> log;
  ASSERT_TRUE(eventually(
      [&] {
        log = studioRequests();
        return log && firstRequest(*log, "GET", "/");
      },
      60s))
      << readFile(desktopHome() / "program.log").value_or("") << "\n"
      << readFile(studio / "data/studio.log").value_or("");

  EXPECT_TRUE(
      fs::is_regular_file(desktopHome() / "Library/LaunchAgents/app.marlwick.studio.plist"));
  // The service runs under the stand-in's supervisor, which sends its output to the Studio log.
  EXPECT_EQ(
      test::runLaunchctl({"print", "gui/" + std::to_string(::getuid()) + "/app.marlwick.studio"}),
      0);
  EXPECT_TRUE(fs::is_regular_file(studio / "data/studio.log"));
  // Readiness probes came first; the page was asked for only once the service had answered.
  const auto probe = firstRequest(*log, "GET", "/static/icon.png");
  const auto page = firstRequest(*log, "GET", "/");
  ASSERT_TRUE(probe.has_value()) << log->dump();
  EXPECT_LT(*probe, *page) << log->dump();
  EXPECT_TRUE((*log)[*page]["cookie"].is_null()) << log->dump();
  EXPECT_TRUE(program.alive());
}

// -- Suite session ---------------------------------------------------------------------------

TEST_F(EndToEndSuiteSession, TheSharedLoginTravelsWithTheFirstStudioRequest) {
  fs::create_directories(sharedFolder());
  std::ofstream(sharedFolder() / "suite-session") << "demo-session\n";
  test::DemoService service;
  ASSERT_TRUE(service.ready());
  test::InProcessProgram program;
  program.launch();

  std::optional<nlohmann::json> log;
  ASSERT_TRUE(eventually([&] {
    log = studioRequests();
    return log && firstRequest(*log, "GET", "/");
  }));
  EXPECT_EQ((*log)[*firstRequest(*log, "GET", "/")]["cookie"], "dadezaz=demo-session")
      << log->dump();
  ASSERT_TRUE(test::spinUntil([&] { return showsStudioPage(program); }));
  EXPECT_EQ(pageValue(program, "document.getElementById('session').dataset.signedIn"), "\"true\"");
}

TEST_F(EndToEndSuiteSession, ALoginTheStudioSetsIsSharedInAPrivateFile) {
  test::DemoService service;
  ASSERT_TRUE(service.ready());
  test::InProcessProgram program;
  program.launch();
  ASSERT_TRUE(test::spinUntil([&] { return showsStudioPage(program); }, 30s)) << program.uri();
  EXPECT_EQ(pageValue(program, "document.getElementById('session').dataset.signedIn"), "\"false\"");
  EXPECT_FALSE(fs::exists(sharedFolder() / "suite-session"));

  // The Studio's own sign-in: the service sets a new login cookie, then the page reloads.
  ASSERT_EQ(evaluate(program.mainWebView(), "signIn(); true"), "true");
  std::string shared;
  ASSERT_TRUE(eventually([&] {
    shared = readFile(sharedFolder() / "suite-session").value_or("");
    return !shared.empty();
  }));
  // The file holds the very value the Studio issued: the page's next request carries it.
  std::optional<nlohmann::json> log;
  ASSERT_TRUE(eventually([&] {
    log = studioRequests();
    if (!log) return false;
    for (const auto& request : *log)
      if (request["path"] == "/" && request["cookie"] == "dadezaz=" + shared) return true;
    return false;
  })) << shared
      << "\n"
      << (log ? log->dump() : "");
  EXPECT_EQ(shared.find_first_of(" \n"), std::string::npos);
  EXPECT_EQ(permissionsOf(sharedFolder() / "suite-session"), 0600u);
  EXPECT_EQ(permissionsOf(sharedFolder()), 0700u);
  EXPECT_TRUE(test::spinUntil([&] {
    return pageValue(program, "document.getElementById('session').dataset.signedIn") == "\"true\"";
  }));
}

// -- Connect page ----------------------------------------------------------------------------

// A listener on the Studio port that never answers: a probe of this machine then takes its
// whole time-out, so the page shown meanwhile can be read.
class SilentStudioPort {
 public:
  SilentStudioPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    const int on = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(test::kStudioPort);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    listening_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                 ::listen(fd_, 16) == 0;
  }
  ~SilentStudioPort() { ::close(fd_); }
  bool listening() const { return listening_; }

 private:
  int fd_ = -1;
  bool listening_ = false;
};

TEST_F(EndToEndConnectPage, ConnectStoresTheTypedHostAndShowsConnecting) {
  test::InProcessProgram program;
  program.launch();
  ASSERT_TRUE(test::spinUntil(
      [&] {
        return program.bodyText().find("Connect Marlwick Studio to the Marlwick computer") !=
               std::string::npos;
      },
      30s))
      << program.bodyText();

  SilentStudioPort silent;
  ASSERT_TRUE(silent.listening());
  ASSERT_EQ(
      evaluate(
          program.mainWebView(),
          "document.getElementById('a').value = '  Studio-Mac.local:8790/ ';"
          "[...document.querySelectorAll('button')].find(b => b.textContent == 'Connect').click();"
          "true"),
      "true");

  EXPECT_TRUE(test::spinUntil([&] { return program.bodyText() == "\"Connecting\u2026\""; }))
      << program.bodyText();
  EXPECT_EQ(readFile(sharedFolder() / "server-host"), "studio-mac.local");

  // Nothing answers, so the page asks again with what was typed still in the field, says
  // beside it that the host did not answer, and lists it among the hosts tried.
  ASSERT_TRUE(test::spinUntil([&] {
    return pageValue(program,
                     "document.getElementById('a') && document.getElementById('a').value") ==
           "\"  Studio-Mac.local:8790/ \"";
  }));
  EXPECT_NE(program.bodyText().find("studio-mac.local did not answer."), std::string::npos)
      << program.bodyText();
  EXPECT_NE(program.bodyText().find("tried this computer, studio-mac.local)"), std::string::npos)
      << program.bodyText();
}

// -- Links that leave the window ---------------------------------------------------------------

std::multiset<std::string> linesOf(const std::string& text) {
  std::multiset<std::string> lines;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
    lines.insert(text.substr(start, end - start));
  return lines;
}

TEST_F(EndToEndLinks, ForeignAndNewWindowLinksGoToTheDesktopHandlerAndTheWindowStays) {
  const fs::path record = test::registerRecordingUrlHandler();
  test::DemoService service;
  ASSERT_TRUE(service.ready());
  test::InProcessProgram program;
  program.launch();
  ASSERT_TRUE(test::spinUntil([&] { return showsStudioPage(program); }, 30s)) << program.uri();
  const auto pagesBefore = studioRequests();
  ASSERT_TRUE(pagesBefore);
  const std::size_t viewsBefore = program.webViews().size();

  ASSERT_EQ(evaluate(program.mainWebView(),
                     "document.getElementById('external').click();"
                     "document.getElementById('popup').click(); true"),
            "true");

  ASSERT_TRUE(eventually([&] { return linesOf(readFile(record).value_or("")).size() >= 2; }))
      << readFile(record).value_or("(nothing opened)");
  EXPECT_EQ(linesOf(*readFile(record)),
            (std::multiset<std::string>{"https://example.com/marlwick", "http://127.0.0.1:8790/"}));

  // The window neither followed the link nor opened the pop-up itself.
  test::spinFor(500ms);
  EXPECT_EQ(program.uri(), "http://127.0.0.1:8790/");
  EXPECT_EQ(
      g_list_length(gtk_application_get_windows(gtk_window_get_application(program.window()))), 1u);
  EXPECT_EQ(program.webViews().size(), viewsBefore);
  const auto pagesAfter = studioRequests();
  ASSERT_TRUE(pagesAfter);
  auto pageLoads = [](const nlohmann::json& log) {
    return std::count_if(log.begin(), log.end(), [](const auto& r) { return r["path"] == "/"; });
  };
  EXPECT_EQ(pageLoads(*pagesAfter), pageLoads(*pagesBefore)) << pagesAfter->dump();
}

// -- Page dialogs ------------------------------------------------------------------------------

// Presses a button of the Studio page from a timer of the page itself, so that the script
// that presses it has returned before the dialog it opens holds the page.
void pressLater(test::InProcessProgram& program, const std::string& id) {
  ASSERT_EQ(evaluate(program.mainWebView(),
                     "setTimeout(() => document.getElementById('" + id + "').click(), 0); true"),
            "true");
}

TEST_F(EndToEndDialogs, AnAlertIsAModalDialogThatHoldsThePageUntilAnswered) {
  test::DemoService service;
  ASSERT_TRUE(service.ready());
  test::InProcessProgram program;
  program.launch();
  ASSERT_TRUE(test::spinUntil([&] { return showsStudioPage(program); }, 30s)) << program.uri();

  test::DialogAnswerer answerer(1000);
  pressLater(program, "alert");
  ASSERT_TRUE(test::spinUntil([&] { return answerer.answered(); }));
  EXPECT_EQ(answerer.text(), "Hello from the Studio");
  EXPECT_EQ(answerer.buttons(), std::vector<std::string>{"OK"});
  EXPECT_TRUE(answerer.wasModal());
  EXPECT_EQ(answerer.parent(), program.window());
  EXPECT_TRUE(test::spinUntil([&] {
    return pageValue(program, "document.getElementById('alert-done').textContent") == "\"done\"";
  }));
}

TEST_F(EndToEndDialogs, AConfirmAnswersThePageWithTheButtonChosen) {
  test::DemoService service;
  ASSERT_TRUE(service.ready());
  test::InProcessProgram program;
  program.launch();
  ASSERT_TRUE(test::spinUntil([&] { return showsStudioPage(program); }, 30s)) << program.uri();

  // Closing the dialog without a button answers as "Cancel" does.
  const struct {
    int response;
    const char* answer;
  } cases[] = {{1001, "\"false\""}, {1000, "\"true\""}, {GTK_RESPONSE_DELETE_EVENT, "\"false\""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.response);
    test::DialogAnswerer answerer(c.response);
    pressLater(program, "confirm");
    ASSERT_TRUE(test::spinUntil([&] { return answerer.answered(); }));
    EXPECT_EQ(answerer.text(), "Continue?");
    EXPECT_EQ(answerer.buttons(), (std::vector<std::string>{"OK", "Cancel"}));
    EXPECT_TRUE(answerer.wasModal());
    EXPECT_TRUE(test::spinUntil([&] {
      return pageValue(program, "document.getElementById('confirm-result').textContent") ==
             c.answer;
    }));
  }
}

}  // namespace
}  // namespace mw
