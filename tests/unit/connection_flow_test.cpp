/*
 * Drives ConnectionFlow on a fake platform through the ways a server gets chosen: discovery
 * answering this machine or a remote host, starting the local service when a studio folder exists,
 * the connect page where a host is typed, and a port held by another user's program. Each test
 * builds a FlowRig and calls connect, use or askForServer. It then answers outstanding probes
 * through the fake HTTP layer and runs the fake main queue, because results take effect only from
 * that queue. Assertions read what the rig recorded: chosen servers, web requests, loaded HTML,
 * launched processes, the log and the saved host file.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "app/connection_flow.h"
#include "common/text.h"
#include "server/suite_server.h"
#include "support/fake/part_rig.h"

namespace mw {
namespace {

using fake::ConnectionRig;
using fake::visibleText;
using platform::HttpResponse;

// Probe URLs discovery sends: the icon path on the studio port of this machine, and of the remote
// host used by the bundle and remembered-host tests.
constexpr const char* kLocalProbe = "http://127.0.0.1:8790/static/icon.png";
constexpr const char* kRemoteProbe = "http://studio-b.local:8790/static/icon.png";

// Any status below 500 counts as reachable; 200 with an empty body is the plain success answer
// used throughout.
const HttpResponse ok{200, ""};

// The constructor logs giving up so tests can order that event against page loads in the log.
struct FlowRig : ConnectionRig {
  FlowRig() { flow.onGivingUp([this] { p.log.add("flow gives up"); }); }

  // This folder existing under the fake home makes the flow try to start the local service instead
  // of giving up at once.
  std::string studioDir() const { return p.environment.home.string() + "/Desktop/Marlwick/studio"; }
  // Writes the shared login that the flow puts into the cookie store before loading a server's
  // page; binary mode keeps the bytes as given.
  void writeSuiteSession(const std::string& value) {
    const auto folder = p.environment.home / "Library/Application Support/Marlwick";
    std::filesystem::create_directories(folder);
    std::ofstream(folder / "suite-session", std::ios::binary) << value;
  }
  // Answers the one outstanding probe of this machine and lets the main queue act on it.
  void answerLocalProbe(std::optional<HttpResponse> response) {
    // Exactly one probe must be pending, so a stray second discovery fails the test here.
    ASSERT_EQ(p.http.pendingFor(kLocalProbe), 1u);
    p.http.respond(kLocalProbe, std::move(response));
    p.queue.runPending();
  }
  std::size_t probes() const {
    std::size_t n = 0;
    // Counts every probe ever sent to any host, answered or not; each bool adds 0 or 1.
    for (const auto& request : p.http.sent) n += request.url.ends_with("/static/icon.png");
    return n;
  }
  // Reads the most recent HTML load, so it reflects the page last shown.
  std::string shownText() { return visibleText(web().htmlLoads.back()); }
  // The connect page is showing, as when no server answered.
  void asking() {
    flow.askForServer();
    ASSERT_EQ(view.shownPage(), pages::Kind::Connect);
  }
};

// A 200 from this machine picks it at once. Nothing is saved, because only remote hosts are
// remembered, and the page loads with the default cache policy and a 60 second timeout.
TEST(ConnectionFlow, ThisComputerAnswersAndBecomesTheServerInUseWithNothingRemembered) {
  FlowRig r;
  r.flow.connect();
  r.answerLocalProbe(ok);

  EXPECT_EQ(r.chosen, std::vector<ServerInUse>{r.server("127.0.0.1")});
  EXPECT_EQ(r.flow.server(), r.server("127.0.0.1"));
  EXPECT_FALSE(std::filesystem::exists(SuiteServer::file(r.p.environment)));
  EXPECT_EQ(r.view.suiteSession().host(), "127.0.0.1");
  ASSERT_EQ(r.web().requests.size(), 1u);
  EXPECT_EQ(r.web().requests[0].url, "http://127.0.0.1:8790");
  EXPECT_EQ(r.web().requests[0].policy, platform::CachePolicy::UseProtocolCachePolicy);
  EXPECT_DOUBLE_EQ(r.web().requests[0].timeout, 60.0);
  EXPECT_EQ(r.gaveUp, 0);
}

// use defers its work to the main queue, so nothing is chosen or requested until runPending. The
// log order shows the cookie is set before the page load.
TEST(ConnectionFlow, AServerIsAnnouncedAndItsPageRequestedOnlyOnceTheSharedLoginIsInTheStore) {
  FlowRig r;
  r.writeSuiteSession("shared-login");
  r.flow.use("127.0.0.1");
  EXPECT_TRUE(r.chosen.empty());
  EXPECT_TRUE(r.web().requests.empty());

  r.p.queue.runPending();
  ASSERT_EQ(r.chosen.size(), 1u);
  ASSERT_EQ(r.web().requests.size(), 1u);
  EXPECT_LT(r.p.log.find("cookies.setCookie"), r.p.log.find("web.loadRequest http://127.0.0.1:8790"));
  ASSERT_EQ(r.p.cookies.cookies.size(), 1u);
  EXPECT_EQ(r.p.cookies.cookies[0].value, "shared-login");
  EXPECT_EQ(r.p.cookies.cookies[0].domain, "127.0.0.1");
}

// Both choices are queued, but only the later one is acted on: one server is announced and one
// page requested.
TEST(ConnectionFlow, ALaterChoiceSupersedesOneWhoseLoginIsStillBeingAdopted) {
  FlowRig r;
  r.flow.use("studio-a.local");
  r.flow.use("studio-b.local");
  r.p.queue.runPending();
  EXPECT_EQ(r.chosen, std::vector<ServerInUse>{r.server("studio-b.local")});
  ASSERT_EQ(r.web().requests.size(), 1u);
  EXPECT_EQ(r.web().requests[0].url, "http://studio-b.local:8790");
}

TEST(ConnectionFlow, ARemoteHostBecomesTheServerInUseAndIsRemembered) {
  // A remote host found through the bundle's MWHosts list or through the saved file ends up saved
  // either way. This machine answers with no reply first, so the remote answer decides.
  for (bool fromBundle : {false, true}) {
    SCOPED_TRACE(fromBundle ? "listed in the bundle" : "remembered");
    FlowRig r;
    if (fromBundle)
      r.p.bundle.setString("MWHosts", "studio-b.local");
    else
      SuiteServer::save(r.p.environment, "studio-b.local");
    r.flow.connect();
    ASSERT_TRUE(r.p.http.respond(kLocalProbe, std::nullopt));
    ASSERT_TRUE(r.p.http.respond(kRemoteProbe, ok));
    r.p.queue.runPending();

    EXPECT_EQ(r.chosen, std::vector<ServerInUse>{r.server("studio-b.local")});
    EXPECT_EQ(SuiteServer::saved(r.p.environment), "studio-b.local");
    EXPECT_EQ(r.view.suiteSession().host(), "studio-b.local");
    ASSERT_EQ(r.web().requests.size(), 1u);
    EXPECT_EQ(r.web().requests[0].url, "http://studio-b.local:8790");
  }
}

// Without a studio folder a failed discovery goes straight to giving up, which is logged before
// the connect page loads. flow.server still reports this machine, though nothing was chosen.
TEST(ConnectionFlow, NoServerAndNoStudioFolderGivesUpThenAsks) {
  FlowRig r;
  r.flow.connect();
  r.answerLocalProbe(std::nullopt);

  EXPECT_EQ(r.gaveUp, 1);
  EXPECT_LT(r.p.log.find("flow gives up"), r.p.log.find("web.loadHTMLString", r.p.log.find("flow gives up")));
  EXPECT_EQ(r.view.shownPage(), pages::Kind::Connect);
  EXPECT_TRUE(r.flow.asking());
  EXPECT_EQ(r.flow.server(), r.server("127.0.0.1"));
  EXPECT_TRUE(r.chosen.empty());
  EXPECT_TRUE(r.p.processes.runs.empty());
  EXPECT_TRUE(r.web().requests.empty());
}

// Discovery finds nothing, the service's first probe fails, the agent is installed and the
// wait's probe number `upOnProbe` (counting from 1) is the first to get 200; 0: never.
TEST(ConnectionFlow, NoServerWithAStudioFolderStartsTheServiceOrSaysWhereItsLogIs) {
  // 3 and 41 succeed within the wait and 0 never does, so the case of 41 sits exactly on the last
  // probe the wait sends.
  for (int upOnProbe : {3, 41, 0}) {
    SCOPED_TRACE(upOnProbe);
    FlowRig r;
    std::filesystem::create_directories(r.studioDir());
    r.flow.connect();
    r.answerLocalProbe(std::nullopt);  // discovery
    EXPECT_TRUE(r.p.processes.runs.empty());  // not before the service's own probe fails
    r.answerLocalProbe(std::nullopt);  // the service's first probe

    const std::string plist = r.service.plistPath();
    // Exactly two launch commands run: bootout before bootstrap, with the plist path the rig's
    // service reports.
    EXPECT_EQ(r.p.processes.runs,
              (std::vector<std::vector<std::string>>{{"bootout", "gui/501/app.marlwick.studio"},
                                                     {"bootstrap", "gui/501", plist}}));
    int probes = 0;
    // Each pass answers the single pending probe and lets the queue react. It then advances fake
    // time by half a second so the next retry is issued.
    while (r.p.http.pendingFor(kLocalProbe) == 1) {
      ++probes;
      const bool up = probes == upOnProbe;
      r.p.http.respond(kLocalProbe, up ? std::optional<HttpResponse>(ok) : std::nullopt);
      r.p.queue.runPending();
      if (up) break;
      r.p.queue.advance(0.5);
    }
    // Advancing well past the last retry shows no further probe is scheduled, after success or
    // after giving up.
    r.p.queue.advance(5);
    EXPECT_EQ(r.p.http.pendingFor(kLocalProbe), 0u);
    if (upOnProbe) {
      // The same as discovery answering this machine.
      EXPECT_EQ(probes, upOnProbe);
      EXPECT_EQ(r.chosen, std::vector<ServerInUse>{r.server("127.0.0.1")});
      EXPECT_EQ(SuiteServer::saved(r.p.environment), std::nullopt);
      EXPECT_EQ(r.gaveUp, 0);
    } else {
      // With no success the wait ends after 41 probes, and the message names the service log in
      // the studio data folder.
      EXPECT_EQ(probes, 41);
      EXPECT_EQ(r.gaveUp, 1);
      EXPECT_EQ(r.view.shownPage(), pages::Kind::Message);
      EXPECT_EQ(r.shownText(), "Couldn't start Marlwick Studio.\n\nCheck " + r.studioDir() +
                                   "/data/studio.log");
      EXPECT_TRUE(r.web().requests.empty());
    }
  }
}

TEST(ConnectionFlow, TheConnectPageStoresUsableHostsShowsConnectingAndLooksAgain) {
  struct Case {
    nlohmann::json body;
    std::optional<std::string> stored;
  };
  // Strings are trimmed, lower-cased, stripped of scheme, port and trailing slash, and a non-ASCII
  // name is stored in its ASCII-compatible form. An empty string and non-string JSON store nothing
  // but still retry.
  const std::vector<Case> cases = {
      {"  Studio-Mac.local:8790/ ", "studio-mac.local"},
      {"http://100.64.0.7:8790", "100.64.0.7"},
      {"b\u00fccher.example", "xn--bcher-kva.example"},
      {"", std::nullopt},  // "Try again"
      {42, std::nullopt},
      {nlohmann::json::array({"studio-mac.local"}), std::nullopt},
      {nlohmann::json{{"host", "studio-mac.local"}}, std::nullopt},
      {nullptr, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.dump());
    FlowRig r;
    r.asking();
    r.web().postMessage("mwserver", c.body);

    EXPECT_EQ(SuiteServer::saved(r.p.environment), c.stored);
    EXPECT_EQ(r.view.shownPage(), pages::Kind::Connecting);
    EXPECT_EQ(r.shownText(), "Connecting\u2026");
    // Every body, usable or not, starts a new discovery, and this machine is probed each time.
    EXPECT_EQ(r.p.http.pendingFor(kLocalProbe), 1u);
    if (c.stored) {
      // The newly stored host is the last probe sent, in its normalized form.
      EXPECT_EQ(r.p.http.sent.back().url, "http://" + *c.stored + ":8790/static/icon.png");
    }
  }
}

TEST(ConnectionFlow, WhatCannotBeAHostIsRefusedOnThePageWithTheReasonAndNothingStored) {
  struct Case {
    std::string typed;
    const char* note;
  };
  // IPv6 literals, with or without brackets, and names containing spaces get the unusable note; an
  // overlong name gets its own note.
  const Case cases[] = {
      {"[::1]", ConnectionFlow::unusableNote},
      {"::1", ConnectionFlow::unusableNote},
      {"my mac.local", ConnectionFlow::unusableNote},
      {std::string(2769, 'a') + ".local", ConnectionFlow::tooLongNote},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed.substr(0, 20));
    FlowRig r;
    // A host saved beforehand must survive a refused entry untouched.
    SuiteServer::save(r.p.environment, "studio-mac.local");
    r.asking();
    // Comparing request counts shows that a refused entry starts no discovery.
    const auto sent = r.p.http.sent.size();
    r.web().postMessage("mwserver", c.typed);

    EXPECT_EQ(SuiteServer::saved(r.p.environment), "studio-mac.local");
    EXPECT_EQ(r.p.http.sent.size(), sent);
    EXPECT_EQ(r.view.shownPage(), pages::Kind::Connect);
    // The field keeps what was typed, HTML-escaped, so it can be corrected in place.
    EXPECT_NE(r.web().htmlLoads.back().find("value=\"" + text::escapeHtml(c.typed) + "\""),
              std::string::npos);
    EXPECT_NE(r.shownText().find(c.note), std::string::npos);
  }
}

TEST(ConnectionFlow, ATypedHostThatDoesNotAnswerIsNamedBesideTheFieldItIsStillIn) {
  FlowRig r;
  r.asking();
  // The host is typed in mixed case: the probe goes to the lower-cased form, the field keeps the
  // typed text, and the note names the normalized host.
  r.web().postMessage("mwserver", "Studio-C.local");
  ASSERT_TRUE(r.p.http.respond(kLocalProbe, std::nullopt));
  ASSERT_TRUE(r.p.http.respond("http://studio-c.local:8790/static/icon.png", std::nullopt));
  r.p.queue.runPending();

  EXPECT_EQ(r.view.shownPage(), pages::Kind::Connect);
  EXPECT_NE(r.web().htmlLoads.back().find("value=\"Studio-C.local\""), std::string::npos);
  EXPECT_NE(r.shownText().find("studio-c.local did not answer."), std::string::npos);
}

// A typed host that cannot be remembered (a folder stands where the server-host file goes) is
// still the host this connection tries.
TEST(ConnectionFlow, ATypedHostIsTriedEvenWhenItCannotBeRemembered) {
  FlowRig r;
  // A directory at the host file's path makes saving fail.
  std::filesystem::create_directories(SuiteServer::file(r.p.environment) / "in-the-way");
  r.asking();
  r.web().postMessage("mwserver", "studio-mac.local");
  EXPECT_EQ(SuiteServer::saved(r.p.environment), std::nullopt);
  EXPECT_EQ(r.p.http.sent.back().url, "http://studio-mac.local:8790/static/icon.png");
}

TEST(ConnectionFlow, NothingAPageDoesStartsDiscoveriesFasterThanTheyEnd) {
  FlowRig r;
  r.asking();
  // The user presses "Try again" over and over while the first discovery runs: its answer
  // serves them all, and one more runs after it.
  for (int i = 0; i < 50; ++i) {
    r.web().postMessage("mwserver", "");
    // Re-showing the ask page each time means every post arrives from a fresh connect page.
    r.view.show(SuiteServer::askPage(r.p.environment, r.p.bundle, "Marlwick Studio", std::nullopt));
  }
  // Fifty posts still yield one probe while that probe is pending.
  EXPECT_EQ(r.probes(), 1u);
  r.answerLocalProbe(std::nullopt);
  // After the first answer exactly one more discovery runs for all the queued retries, and its
  // answer starts none.
  EXPECT_EQ(r.probes(), 2u);
  r.answerLocalProbe(std::nullopt);
  EXPECT_EQ(r.probes(), 2u);
}

TEST(ConnectionFlow, AStudioPageCannotChooseTheServer) {
  FlowRig r;
  r.flow.connect();
  r.answerLocalProbe(ok);
  // Once navigation finishes a studio page is showing, and its posts to mwserver must be ignored.
  r.web().finishNavigation();
  const auto sent = r.p.http.sent.size();
  for (int i = 0; i < 10; ++i) r.web().postMessage("mwserver", "127.0.0.3");
  EXPECT_EQ(SuiteServer::saved(r.p.environment), std::nullopt);
  EXPECT_EQ(r.p.http.sent.size(), sent);
  EXPECT_EQ(r.chosen.size(), 1u);
}

// Message shown whenever another user's program holds the studio port, during discovery, the wait
// or a page request.
constexpr const char* kForeignListener =
    "Another user's program holds port 8790 on this computer.\n\n"
    "Marlwick Studio sends it nothing, and your Studio service can't start while that program "
    "keeps the port. Once it has let go, choose Restart Studio Service.";

// Another user's program on this computer's Studio port: the loader sends it nothing, so
// discovery finds no server; the service could not take the port, so it is installed (to start
// once the port is free) but not waited for, and the message says at once who holds the port.
TEST(ConnectionFlow, AnotherUsersProgramOnTheStudioPortIsNamedAtOnceWithoutAWait) {
  FlowRig r;
  std::filesystem::create_directories(r.studioDir());
  // foreignListeners tells the fake environment which host and port pair another user holds.
  r.p.environment.foreignListeners = {{"127.0.0.1", 8790}};
  r.flow.connect();
  // The probe fails with ForeignListener rather than going unanswered, and that skips the wait.
  ASSERT_TRUE(r.p.http.respond(kLocalProbe, platform::HttpResult::failed(platform::HttpFailure::ForeignListener)));
  r.p.queue.runPending();

  EXPECT_TRUE(std::filesystem::exists(r.service.plistPath()));
  EXPECT_EQ(r.p.processes.runs.size(), 2u);  // bootout, bootstrap
  // No probe is pending, because the flow does not wait for the service.
  EXPECT_EQ(r.p.http.pendingFor(kLocalProbe), 0u);
  EXPECT_EQ(r.gaveUp, 1);
  EXPECT_EQ(r.shownText(), kForeignListener);
  EXPECT_TRUE(r.web().requests.empty());
}

// The port changes hands during the wait for the service: the wait ends in the same message.
TEST(ConnectionFlow, APortTakenByAnotherUserDuringTheWaitIsNamedInTheMessage) {
  FlowRig r;
  std::filesystem::create_directories(r.studioDir());
  r.flow.connect();
  r.answerLocalProbe(std::nullopt);  // discovery
  r.answerLocalProbe(std::nullopt);  // the service's first probe
  // Taking the port only after the service's first probe places the change inside the wait.
  r.p.environment.foreignListeners = {{"127.0.0.1", 8790}};
  while (r.p.http.pendingFor(kLocalProbe) == 1) {
    r.p.http.respond(kLocalProbe, platform::HttpResult::failed(platform::HttpFailure::ForeignListener));
    r.p.queue.runPending();
    r.p.queue.advance(0.5);
  }
  EXPECT_EQ(r.shownText(), kForeignListener);
}

// The web engine makes its own connections: a Studio page on a loopback port that another
// user's program took after discovery found this user's service there is not requested, nor
// reloaded.
TEST(ConnectionFlow, TheStudioPageIsNotRequestedFromAPortAnotherUserHasTaken) {
  FlowRig r;
  r.flow.connect();
  // The port is taken after the probe went out but before its 200 is handled, so the check must
  // happen when the page would be requested.
  r.p.environment.foreignListeners = {{"127.0.0.1", 8790}};
  r.answerLocalProbe(ok);
  EXPECT_TRUE(r.web().requests.empty());
  EXPECT_EQ(r.shownText(), kForeignListener);

  r.p.environment.foreignListeners.clear();
  // With the port free the studio page shows normally; the port is then taken again before a
  // reload.
  r.showStudio("127.0.0.1");
  r.p.environment.foreignListeners = {{"127.0.0.1", 8790}};
  // Clearing the log lets has see only what the reload did.
  r.p.log.clear();
  r.view.reloadFromOrigin();
  EXPECT_FALSE(r.p.log.has("web.reloadFromOrigin"));
  EXPECT_EQ(r.shownText(), kForeignListener);
}

}  // namespace
}  // namespace mw
