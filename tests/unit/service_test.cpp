/*
 * Tests StudioService on a fake platform. It covers where the Studio folder and its Python
 * interpreter are found from bundle keys, and how the launch agent's property list is written and
 * loaded through launchctl. It also covers how a restart or a stop-and-quit drives the agent, and
 * how the server's readiness is probed. Readiness is a request for the server's icon, with status
 * 200 as the only success. Verdicts arrive only after the fake main queue runs, never from inside
 * the loader's completion. Each case builds a fresh platform so files, process runs and logs do
 * not carry over.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "app/app_delegate.h"
#include "support/fake/fake_platform.h"
#include "support/process_support.h"

namespace mw {
namespace {

using fake::FakePlatform;
using platform::HttpResponse;

using Answer = std::optional<HttpResponse>;
// A probe that got no response at all.
const Answer none = std::nullopt;
Answer status(long code) { return HttpResponse{code, ""}; }

using test::readFile;

void writeFile(const std::filesystem::path& path, const std::string& content) {
  std::filesystem::create_directories(path.parent_path());
  // Parent folders are made first. A failed open leaves the stream in an error state and writes
  // nothing, without throwing.
  std::ofstream(path, std::ios::binary) << content;
}

// ---- where the service lives ----

struct LocationCase {
  const char* name;
  std::optional<std::string> studioDir;  // none: no key; "#": a value that is not a string
  std::optional<std::string> python;
  std::string expectedStudioDir;  // "$HOME" stands for the home folder
  std::string expectedPython;
};

std::string expand(std::string text, const std::string& home) {
  // Replaces only the first "$HOME"; five is its length. Expected strings use the marker at most
  // once.
  if (auto at = text.find("$HOME"); at != std::string::npos) text.replace(at, 5, home);
  return text;
}

TEST(ServiceLocationsTest, BundleOverridesAndFallbacks) {
  const LocationCase cases[] = {
      {"no keys", std::nullopt, std::nullopt, "$HOME/Desktop/Marlwick/studio",
       "$HOME/Desktop/Marlwick/studio/../bots/.venv/bin/python"},
      {"folder that is not a string", "#", std::nullopt, "$HOME/Desktop/Marlwick/studio",
       "$HOME/Desktop/Marlwick/studio/../bots/.venv/bin/python"},
      {"configured folder", "/srv/studio", std::nullopt, "/srv/studio",
       "/srv/studio/../bots/.venv/bin/python"},
      {"tilde kept", "~/studio", std::nullopt, "~/studio", "~/studio/../bots/.venv/bin/python"},
      {"empty folder", "", std::nullopt, "", "/../bots/.venv/bin/python"},
      {"trailing separator", "/srv/studio/", std::nullopt, "/srv/studio/",
       "/srv/studio//../bots/.venv/bin/python"},
      {"interpreter with default folder", std::nullopt, "/opt/py/bin/python3",
       "$HOME/Desktop/Marlwick/studio", "/opt/py/bin/python3"},
      {"interpreter kept as written", "/srv/studio", "~/py/../python", "/srv/studio",
       "~/py/../python"},
      {"interpreter that is not a string", "/srv/studio", "#", "/srv/studio",
       "/srv/studio/../bots/.venv/bin/python"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakePlatform p;
    ProgramValues values;
    // A key is set only when the case gives a value. "#" stores a non-string value to exercise the
    // fallback.
    for (auto [key, value] : {std::pair{"MWStudioDir", c.studioDir}, {"MWPython", c.python}}) {
      if (!value) continue;
      if (*value == "#")
        p.bundle.setOther(key);
      else
        p.bundle.setString(key, *value);
    }
    StudioService service(p.platform, values);
    const std::string home = p.environment.home.string();
    // A missing or non-string folder falls back to Desktop/Marlwick/studio under home. Any string,
    // even an empty one, is used as written: no tilde expansion and no trimming of a trailing
    // slash.
    EXPECT_EQ(service.studioDir(), expand(c.expectedStudioDir, home));
    // The default interpreter appends /../bots/.venv/bin/python to the folder text. An empty
    // folder therefore gives a path starting at "/..", and a trailing slash gives a double slash.
    EXPECT_EQ(service.python(), expand(c.expectedPython, home));
  }
}

TEST(ServiceLocationsTest, ReadAfreshOnEveryUse) {
  FakePlatform p;
  ProgramValues values;
  StudioService service(p.platform, values);
  EXPECT_EQ(service.studioDir(), p.environment.home.string() + "/Desktop/Marlwick/studio");
  p.bundle.setString("MWStudioDir", "/srv/studio");
  // The bundle is read on each call, so a key set after construction takes effect.
  EXPECT_EQ(service.studioDir(), "/srv/studio");
}

TEST(ServiceLocationsTest, UserIdInDecimalAndPropertyListPath) {
  FakePlatform p;
  ProgramValues values;
  StudioService service(p.platform, values);
  for (auto [id, text] :
       {std::pair<std::uint32_t, const char*>{501, "501"}, {0, "0"}, {4294967294u, "4294967294"}}) {
    p.environment.uid = id;
    // The user id is written in plain decimal, up to values near the unsigned 32-bit maximum.
    EXPECT_EQ(service.uid(), text);
  }
  EXPECT_EQ(service.plistPath(),
            p.environment.home.string() + "/Library/LaunchAgents/app.marlwick.studio.plist");
}

// ---- the launch agent ----

// The agent's property list with "$PYTHON" and "$DIR" in place of the inserted values.
constexpr const char* kPropertyList =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
    "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
    "<plist version=\"1.0\"><dict>\n"
    "  <key>Label</key><string>app.marlwick.studio</string>\n"
    "  <key>ProgramArguments</key><array><string>$PYTHON</string><string>$DIR/server.py</string>"
    "</array>\n"
    "  <key>WorkingDirectory</key><string>$DIR</string>\n"
    "  <key>RunAtLoad</key><true/>\n"
    "  <key>KeepAlive</key><true/>\n"
    "  <key>StandardOutPath</key><string>$DIR/data/studio.log</string>\n"
    "  <key>StandardErrorPath</key><string>$DIR/data/studio.log</string>\n"
    "</dict></plist>";

// Replaces every occurrence. The search resumes past the inserted value, so a value that contains
// the marker is not replaced again; for example, substitute("$A$A", "$A", "x") gives "xx".
std::string substitute(std::string text, const std::string& marker, const std::string& value) {
  for (auto at = text.find(marker); at != std::string::npos;
       at = text.find(marker, at + value.size()))
    text.replace(at, marker.size(), value);
  return text;
}

struct PropertyListCase {
  const char* name;
  std::optional<std::string> studioDir;
  std::optional<std::string> python;
  std::string dirInText;  // "$HOME" stands for the home folder
  std::string pythonInText;
};

TEST(LaunchAgentTest, PropertyListByteForByte) {
  const PropertyListCase cases[] = {
      {"default folder", std::nullopt, std::nullopt, "$HOME/Desktop/Marlwick/studio",
       "$HOME/Desktop/Marlwick/studio/../bots/.venv/bin/python"},
      {"folder with a space", "/Users/Ann Lee/Desktop/Marlwick/studio", std::nullopt,
       "/Users/Ann Lee/Desktop/Marlwick/studio",
       "/Users/Ann Lee/Desktop/Marlwick/studio/../bots/.venv/bin/python"},
      {"folder with markup characters", "/srv/Design & Co/<studio>", std::nullopt,
       "/srv/Design &amp; Co/&lt;studio&gt;",
       "/srv/Design &amp; Co/&lt;studio&gt;/../bots/.venv/bin/python"},
      {"configured interpreter", "/srv/studio", "/opt/R&D/python", "/srv/studio",
       "/opt/R&amp;D/python"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakePlatform p;
    ProgramValues values;
    if (c.studioDir) p.bundle.setString("MWStudioDir", *c.studioDir);
    if (c.python) p.bundle.setString("MWPython", *c.python);
    StudioService service(p.platform, values);
    const std::string home = p.environment.home.string();
    const std::string dir = expand(c.dirInText, home);
    const std::string python = expand(c.pythonInText, home);
    const std::string text = service.agentPropertyList();
    // Paths are escaped as XML text (& becomes &amp;, < and > become entities). The folder appears
    // four times: the script argument, the working directory and both log paths.
    EXPECT_EQ(text, substitute(substitute(kPropertyList, "$PYTHON", python), "$DIR", dir));
    // The fixed parts and the six inserted values make up the whole text.
    EXPECT_EQ(text.size() - values.AGENT_LABEL.size() - python.size() - 4 * dir.size(), 543u);
  }
}

class LaunchAgentCommandTest : public testing::Test {
 protected:
  FakePlatform p;
  ProgramValues values;
  StudioService service{p.platform, values};

  std::string tool() const { return p.bundle.helperTool("launchctl").string(); }
  // The gui domain for the fake's user id, followed by the agent's label.
  std::string serviceTarget() const { return "gui/501/app.marlwick.studio"; }
};

TEST_F(LaunchAgentCommandTest, InstallWritesTheListThenUnloadsAndLoads) {
  const std::string studio = p.environment.home.string() + "/Desktop/Marlwick/studio";
  const std::string plist = service.plistPath();
  std::vector<std::optional<std::string>> fileAtRun;
  // Reads the list each time a tool runs, to show the file was complete before each launchctl
  // call.
  p.processes.onRun = [&](const std::vector<std::string>&) {
    fileAtRun.push_back(readFile(plist));
  };

  // A umask of 002 would leave new files group-writable, yet installAgent must still produce modes
  // 0644 and 0755.
  const mode_t mask = ::umask(002);  // a shared group's usual umask
  service.installAgent();
  ::umask(mask);

  EXPECT_TRUE(std::filesystem::is_directory(p.environment.home / "Library/LaunchAgents"));
  // Writable by the user alone, whatever the umask: the stand-in loads nothing else.
  struct stat list {};
  ASSERT_EQ(::stat(plist.c_str(), &list), 0);
  EXPECT_EQ(list.st_mode & 07777, 0644u);
  ASSERT_EQ(::stat((p.environment.home / "Library/LaunchAgents").c_str(), &list), 0);
  EXPECT_EQ(list.st_mode & 07777, 0755u);
  EXPECT_TRUE(std::filesystem::is_directory(studio + "/data"));
  EXPECT_EQ(readFile(plist), service.agentPropertyList());
  // Install first boots out any loaded agent, then bootstraps the new list, in that order.
  EXPECT_EQ(p.log.calls, (std::vector<std::string>{
                             "run " + tool() + " bootout " + serviceTarget(),
                             "run " + tool() + " bootstrap gui/501 " + plist,
                         }));
  // The tool sees the new list already written, at both runs.
  EXPECT_EQ(fileAtRun,
            (std::vector<std::optional<std::string>>{service.agentPropertyList(),
                                                     service.agentPropertyList()}));
}

TEST_F(LaunchAgentCommandTest, InstallReplacesAnEarlierList) {
  writeFile(service.plistPath(), "an older list");
  service.installAgent();
  EXPECT_EQ(readFile(service.plistPath()), service.agentPropertyList());
}

TEST_F(LaunchAgentCommandTest, InstallGoesOnPastEveryFailure) {
  // Neither folder can be made and the list cannot be written; launchctl runs all the same.
  writeFile(p.environment.home / "Library/LaunchAgents", "a file where the folder belongs");
  p.bundle.setString("MWStudioDir", "/proc/mw-none/studio");
  p.processes.status = 5;
  service.installAgent();
  EXPECT_EQ(p.processes.runs, (std::vector<std::vector<std::string>>{
                                  {"bootout", serviceTarget()},
                                  {"bootstrap", "gui/501", service.plistPath()}}));
}

struct RestartCase {
  const char* name;
  std::string base;
  std::vector<Answer> answers;
  bool reloads;
};

TEST(LaunchAgentRestartTest, KickstartsThenReloadsOnlyWhenTheServerAnswers) {
  const RestartCase cases[] = {
      {"answers at once", "http://127.0.0.1:8790", {status(200)}, true},
      {"answers after a while", "http://127.0.0.1:8790", {none, status(404), status(200)}, true},
      {"never answers", "http://127.0.0.1:8790", std::vector<Answer>(41, none), false},
      {"server on another Mac", "http://studio-b.local:8790", {status(200)}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakePlatform p;
    ProgramValues values;
    auto app = std::make_shared<AppDelegate>(p.platform, values);
    app->buildWindow();
    // The window shows the Studio page of the server in use.
    const ServerInUse server{c.base.substr(7, c.base.rfind(':') - 7), c.base};
    app->mainView().serverChosen(server);
    app->service().serverChosen(server);
    static_cast<fake::FakeWebView&>(app->mainView().web()).currentUrl = c.base + "/";
    p.log.clear();

    app->restartService();
    // print runs before kickstart -k, and no install commands follow while the agent is loaded.
    EXPECT_EQ(p.processes.runs, (std::vector<std::vector<std::string>>{
                                    {"print", "gui/501/app.marlwick.studio"},
                                    {"kickstart", "-k", "gui/501/app.marlwick.studio"}}));

    const std::string probe = c.base + "/static/icon.png";
    for (const auto& answer : c.answers) {
      ASSERT_EQ(p.http.pendingFor(probe), 1u);
      p.http.respond(probe, answer);
      p.queue.runPending();
      // Advancing half a second lets the next probe go out before the next answer is given.
      p.queue.advance(0.5);
    }
    // Extra time shows that no probe remains once the wait ends.
    p.queue.advance(5);
    EXPECT_EQ(p.http.pending.size(), 0u);
    EXPECT_EQ(p.log.count("web.reload"), c.reloads ? 1u : 0u);
    EXPECT_EQ(p.processes.runs.size(), 2u);  // the agent is not reinstalled
  }
}

// After the service-failure message (or any page of our own), a restart that brings the
// service back shows the Studio rather than reloading the message.
TEST(LaunchAgentRestartTest, OnOneOfOurOwnPagesTheAnsweringServiceBringsTheStudio) {
  FakePlatform p;
  ProgramValues values;
  auto app = std::make_shared<AppDelegate>(p.platform, values);
  app->buildWindow();
  app->connection().showMessage("Couldn't start Marlwick Studio.");
  p.log.clear();

  app->restartService();
  // On a page of the program's own, an answering service brings a fresh load of the server's base
  // URL, not a reload of the message.
  ASSERT_TRUE(p.http.respond("http://127.0.0.1:8790/static/icon.png", status(200)));
  p.queue.runPending();

  EXPECT_FALSE(p.log.has("web.reload"));
  auto& web = static_cast<fake::FakeWebView&>(app->mainView().web());
  ASSERT_EQ(web.requests.size(), 1u);
  EXPECT_EQ(web.requests[0].url, "http://127.0.0.1:8790");
}

// With no agent loaded ("Stop Studio Service and Quit…" unloaded it, or it was never
// installed), a restart installs it where the Studio folder is, and says why it cannot
// elsewhere, rather than waiting for a service that nothing starts.
TEST(LaunchAgentRestartTest, WithNoAgentLoadedItIsInstalledWhereTheStudioIsAndExplainedElsewhere) {
  for (bool studioHere : {true, false}) {
    SCOPED_TRACE(studioHere ? "the Studio folder is here" : "no Studio folder here");
    FakePlatform p;
    ProgramValues values;
    StudioService service(p.platform, values);
    if (studioHere) std::filesystem::create_directories(service.studioDir());
    // Every launchctl run returns this status, so print reports no agent loaded.
    p.processes.status = 113;  // launchctl print: no such service
    bool up = false;
    service.restartService([&] { up = true; });
    if (!studioHere) {
      // Without the Studio folder only print runs. An alert explains the situation and names the
      // folder, and no probe is sent.
      EXPECT_EQ(p.processes.runs, (std::vector<std::vector<std::string>>{
                                      {"print", "gui/501/app.marlwick.studio"}}));
      ASSERT_EQ(p.alerts.shown.size(), 1u);
      EXPECT_EQ(p.alerts.shown[0].messageText,
                "There is no Studio service on this computer to restart.");
      EXPECT_NE(p.alerts.shown[0].informativeText.find(service.studioDir()), std::string::npos);
      EXPECT_EQ(p.http.pending.size(), 0u);
      continue;
    }
    EXPECT_TRUE(std::filesystem::exists(service.plistPath()));
    // With the folder present, the agent is installed (bootout then bootstrap) after print. The
    // completion is called once the server answers, with no alert.
    EXPECT_EQ(p.processes.runs,
              (std::vector<std::vector<std::string>>{
                  {"print", "gui/501/app.marlwick.studio"},
                  {"bootout", "gui/501/app.marlwick.studio"},
                  {"bootstrap", "gui/501", service.plistPath()}}));
    ASSERT_TRUE(p.http.respond("http://127.0.0.1:8790/static/icon.png", status(200)));
    p.queue.runPending();
    EXPECT_TRUE(up);
    EXPECT_TRUE(p.alerts.shown.empty());
  }
}

struct QuitCase {
  const char* name;
  int answer;
  bool listPresent;
  bool stops;
};

TEST(LaunchAgentQuitTest, ConfirmedStopsUnloadsAndQuitsCancelledChangesNothing) {
  const QuitCase cases[] = {
      {"confirmed", platform::firstButtonReturn, true, true},
      {"confirmed with the list already gone", platform::firstButtonReturn, false, true},
      {"cancelled", platform::firstButtonReturn + 1, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakePlatform p;
    ProgramValues values;
    StudioService service(p.platform, values);
    if (c.listPresent) writeFile(service.plistPath(), "list");
    p.alerts.answer = c.answer;

    service.quitAndStop();

    ASSERT_EQ(p.alerts.shown.size(), 1u);
    EXPECT_EQ(p.alerts.shown[0],
              (platform::AlertSpec{
                  "Stop the Studio service?",
                  "Designers on autopilot stop working, and Marlwick HQ can't reach the Studio "
                  "until you open it again. Projects resume where they left off.",
                  {"Stop and quit", "Cancel"},
                  0}));
    if (c.stops) {
      EXPECT_EQ(
          p.processes.runs,
          (std::vector<std::vector<std::string>>{{"bootout", "gui/501/app.marlwick.studio"}}));
      // Bootout is logged before terminate, so the service stops before the app quits.
      EXPECT_LT(p.log.find("run " + p.bundle.helperTool("launchctl").string() +
                           " bootout gui/501/app.marlwick.studio"),
                p.log.find("app.terminate"));
      // The list is removed; a list already gone counts as stopped all the same.
      EXPECT_FALSE(std::filesystem::exists(service.plistPath()));
      EXPECT_TRUE(p.app.terminated);
    } else {
      // Cancel runs nothing and leaves the list in place.
      EXPECT_TRUE(p.processes.runs.empty());
      EXPECT_TRUE(std::filesystem::exists(service.plistPath()));
      EXPECT_FALSE(p.app.terminated);
    }
  }
}

// ---- readiness ----

class ServiceReadinessTest : public testing::Test {
 protected:
  FakePlatform p;
  ProgramValues values;
  StudioService service{p.platform, values};
  std::vector<bool> results;

  StudioService::BoolCompletion record() {
    return [this](bool up) { results.push_back(up); };
  }

  // Reads base at each call, so choose changes the URL that answer looks for.
  std::string probe() const { return base + "/static/icon.png"; }
  // The server in use, as the service was last told.
  void choose(const std::string& host) {
    base = "http://" + host + ":8790";
    service.serverChosen({host, base});
  }
  // Starts as the program's configured base until choose replaces it.
  std::string base = values.BASE;

  // Answers the outstanding probe; the verdict must wait for the main queue.
  void answer(const Answer& response) {
    ASSERT_EQ(p.http.pendingFor(probe()), 1u);
    const std::size_t before = results.size();
    p.http.respond(probe(), response);
    // Responding must not call the completion directly. results changes only when runPending runs
    // the main queue.
    EXPECT_EQ(results.size(), before);
    p.queue.runPending();
  }
};

TEST_F(ServiceReadinessTest, PingIsTrueOnlyForStatus200) {
  // Only 200 counts as up. 204, 304, other statuses and no response are all down.
  const std::pair<Answer, bool> cases[] = {
      {status(200), true},  {status(204), false}, {status(304), false},
      {status(404), false}, {status(500), false}, {none, false},
  };
  for (const auto& [response, up] : cases) {
    results.clear();
    service.ping(record());
    EXPECT_TRUE(results.empty());
    ASSERT_FALSE(p.http.sent.empty());
    EXPECT_EQ(p.http.sent.back().url, "http://127.0.0.1:8790/static/icon.png");
    // Each probe is sent with a 1.5 s timeout.
    EXPECT_DOUBLE_EQ(p.http.sent.back().timeoutSeconds, 1.5);
    answer(response);
    EXPECT_EQ(results, std::vector<bool>{up});
  }
}

struct WaitCase {
  const char* name;
  std::int64_t tries;
  std::vector<Answer> answers;  // one per probe made
  bool result;
};

TEST(ServiceReadinessWaitTest, ProbesUntilSuccessOrNoRetryIsLeft) {
  // waitForServer makes one probe plus one per retry and stops at the first 200. Negative counts
  // act as zero, so two retries give at most three probes.
  const WaitCase cases[] = {
      {"no retries, down", 0, {status(404)}, false},
      {"no retries, up", 0, {status(200)}, true},
      {"negative retries behave like none", -3, {none}, false},
      {"up on the third probe", 5, {none, status(500), status(200)}, true},
      {"retries run out", 2, {none, none, status(404)}, false},
      {"forty retries, never up", 40, std::vector<Answer>(41, none), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakePlatform p;
    ProgramValues values;
    StudioService service(p.platform, values);
    std::vector<bool> results;
    const std::string probe = "http://127.0.0.1:8790/static/icon.png";

    service.waitForServer(c.tries, [&](bool up) { results.push_back(up); });
    for (const auto& answer : c.answers) {
      ASSERT_EQ(p.http.pendingFor(probe), 1u);
      p.http.respond(probe, answer);
      EXPECT_TRUE(results.empty());  // never from inside the loader's completion
      p.queue.runPending();
      p.queue.advance(0.5);
    }
    // Ten more seconds bring no further probe, so the wait ends after its last answer.
    p.queue.advance(10);
    EXPECT_EQ(p.http.sent.size(), c.answers.size());
    EXPECT_EQ(results, std::vector<bool>{c.result});
  }
}

TEST_F(ServiceReadinessTest, WaitPausesHalfASecondAndReadsBaseForEachProbe) {
  service.waitForServer(3, record());
  answer(none);
  // Retries are half a second apart: no second probe at 0.49 s, and one at 0.5 s.
  p.queue.advance(0.49);
  EXPECT_EQ(p.http.sent.size(), 1u);
  // A server chosen meanwhile is probed from the next attempt on.
  choose("studio-b.local");
  p.queue.advance(0.01);
  ASSERT_EQ(p.http.sent.size(), 2u);
  // base is read for each probe, so a server chosen between tries is the one probed next.
  EXPECT_EQ(p.http.sent[1].url, "http://studio-b.local:8790/static/icon.png");
  answer(status(200));
  EXPECT_EQ(results, std::vector<bool>{true});
}

TEST_F(ServiceReadinessTest, EnsureServiceInstallsNothingWhenTheServiceAnswers) {
  service.ensureService(record());
  // ensureService pings first. When the ping answers 200, nothing is installed or run and no
  // further probe goes out.
  EXPECT_TRUE(p.processes.runs.empty());
  answer(status(200));
  EXPECT_EQ(results, std::vector<bool>{true});
  EXPECT_TRUE(p.processes.runs.empty());
  EXPECT_FALSE(std::filesystem::exists(service.plistPath()));
  p.queue.advance(10);
  EXPECT_EQ(p.http.sent.size(), 1u);
}

TEST_F(ServiceReadinessTest, EnsureServiceInstallsTheAgentWhenTheServiceIsDownThenWaits) {
  service.ensureService(record());
  answer(status(404));  // an icon that is missing means no Studio service
  // A non-200 answer installs the agent (bootout then bootstrap) and writes the list. The service
  // then waits without reporting yet.
  EXPECT_EQ(p.processes.runs, (std::vector<std::vector<std::string>>{
                                  {"bootout", "gui/501/app.marlwick.studio"},
                                  {"bootstrap", "gui/501", service.plistPath()}}));
  EXPECT_TRUE(std::filesystem::exists(service.plistPath()));
  EXPECT_TRUE(results.empty());
  answer(none);
  p.queue.advance(0.5);
  answer(status(200));
  EXPECT_EQ(results, std::vector<bool>{true});
  // Three probes in all, the first ping and two waits, and the install is not repeated.
  EXPECT_EQ(p.http.sent.size(), 3u);
  EXPECT_EQ(p.processes.runs.size(), 2u);
}

}  // namespace
}  // namespace mw
