#include "session/suite_session.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "support/fake/fake_platform.h"
#include "support/process_support.h"
#include "support/small_disk.h"

namespace mw {
namespace {

using fake::FakePlatform;
using platform::Cookie;

constexpr double thirtyDays = 30 * 24 * 3600;

class SuiteSessionTest : public testing::Test {
 protected:
  FakePlatform p;
  std::unique_ptr<SuiteSession> session = std::make_unique<SuiteSession>(p.cookies, p.environment);

  std::filesystem::path folder() const {
    return p.environment.home / "Library/Application Support/Marlwick";
  }
  std::filesystem::path file() const { return folder() / "suite-session"; }

  void writeFile(const std::string& content, mode_t mode = 0600) {
    std::filesystem::create_directories(folder());
    std::ofstream(file(), std::ios::binary) << content;
    ::chmod(file().c_str(), mode);
  }

  std::optional<std::string> readFile() const { return test::readFile(file()); }

  static mode_t modeOf(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
  }

  static Cookie login(const std::string& value, const std::string& domain = "127.0.0.1") {
    Cookie cookie;
    cookie.name = "dadezaz";
    cookie.value = value;
    cookie.domain = domain;
    return cookie;
  }

  // Puts a cookie in the store as a page would, and lets the notification run.
  void pageSets(const Cookie& cookie) {
    p.cookies.put(cookie);
    p.queue.runPending();
  }

  // Runs adopt() to its end; nothing when the handler was not called.
  std::optional<bool> adopt() {
    std::optional<bool> answer;
    int calls = 0;
    session->adopt([&](bool installed) {
      answer = installed;
      ++calls;
    });
    p.queue.runPending();
    EXPECT_LE(calls, 1);
    return answer;
  }

  // Runs `body` with the Marlwick folder on a 16 KB disk of its own.
  void onASmallDisk(const std::function<void(test::SmallDisk&)>& body) {
    const test::SmallDiskRun run = test::onASmallDisk(folder(), 16 * 1024, body);
    if (!run.ran) GTEST_SKIP() << run.skipReason;
    EXPECT_TRUE(run.passed);
  }

  std::vector<Cookie> loginsFor(const std::string& domain) const {
    std::vector<Cookie> found;
    for (const auto& c : p.cookies.cookies)
      if (c.name == "dadezaz" && c.domain == domain) found.push_back(c);
    return found;
  }
};

TEST_F(SuiteSessionTest, RegistersAsObserverForItsLifetime) {
  EXPECT_THAT(p.cookies.observers, testing::ElementsAre(session.get()));
  session.reset();
  EXPECT_TRUE(p.cookies.observers.empty());
}

TEST_F(SuiteSessionTest, ChangeBeforeFirstAdoptIsIgnored) {
  writeFile("from-file");
  pageSets(login("left-by-earlier-run"));

  EXPECT_FALSE(session->ready());
  EXPECT_EQ(readFile(), "from-file");
  EXPECT_FALSE(p.log.has("cookies.getAllCookies"));

  // The file's value is considered first and wins.
  EXPECT_EQ(adopt(), true);
  EXPECT_EQ(loginsFor("127.0.0.1").at(0).value, "from-file");
  EXPECT_EQ(readFile(), "from-file");
}

TEST_F(SuiteSessionTest, InstallsTrimmedFileValueWithFreshThirtyDayExpiry) {
  writeFile("abc123\n");
  p.queue.advance(1000);

  EXPECT_EQ(adopt(), true);
  EXPECT_TRUE(session->ready());
  EXPECT_EQ(session->known(), "abc123");

  Cookie expected;
  expected.name = "dadezaz";
  expected.value = "abc123";
  expected.domain = "127.0.0.1";
  expected.path = "/";
  expected.expires = p.environment.epoch + 1000 + thirtyDays;
  expected.httpOnly = true;
  expected.secure = false;
  expected.sameSite = platform::SameSite::Strict;
  EXPECT_THAT(p.cookies.cookies, testing::ElementsAre(expected));
  // The store's own notification of the installed cookie is not copied back.
  EXPECT_EQ(readFile(), "abc123\n");

  // A later differing value gets an expiry counted from its own adopt.
  writeFile("def456");
  p.queue.advance(500);
  EXPECT_EQ(adopt(), true);
  ASSERT_EQ(p.cookies.cookies.size(), 1u);
  EXPECT_EQ(p.cookies.cookies[0].value, "def456");
  EXPECT_EQ(p.cookies.cookies[0].expires, p.environment.epoch + 1500 + thirtyDays);
}

TEST_F(SuiteSessionTest, EqualValuesTouchNeither) {
  p.cookies.cookies.push_back(login("same"));
  writeFile(" same\r\n", 0640);

  EXPECT_EQ(adopt(), false);
  EXPECT_TRUE(session->ready());
  EXPECT_EQ(session->known(), "same");
  EXPECT_FALSE(p.log.has("cookies.setCookie"));
  EXPECT_EQ(readFile(), " same\r\n");
  // Read, the file is narrowed to its owner at once, its content untouched.
  EXPECT_EQ(modeOf(file()), 0600u);
}

TEST_F(SuiteSessionTest, StoreCookieWithoutFileIsWrittenOnlyWhenItChanges) {
  p.cookies.cookies.push_back(login("in-store"));

  EXPECT_EQ(adopt(), false);
  EXPECT_EQ(session->known(), "in-store");
  EXPECT_FALSE(std::filesystem::exists(folder()));

  // A change that leaves the suite cookie as it was writes nothing.
  pageSets(login("other", "studio-mac.local"));
  EXPECT_FALSE(std::filesystem::exists(file()));

  pageSets(login("renewed"));
  EXPECT_EQ(readFile(), "renewed");
  EXPECT_EQ(session->known(), "renewed");
}

TEST_F(SuiteSessionTest, CookieLeavingTheStoreDeletesTheFile) {
  writeFile("logged-in");
  ASSERT_EQ(adopt(), true);

  p.cookies.erase("dadezaz", "127.0.0.1");
  p.queue.runPending();

  EXPECT_FALSE(std::filesystem::exists(file()));
  EXPECT_EQ(session->known(), std::nullopt);
}

TEST_F(SuiteSessionTest, WritesAreOwnerOnlyInAPrivateFolder) {
  ASSERT_EQ(adopt(), false);

  pageSets(login("first"));
  EXPECT_EQ(readFile(), "first");
  EXPECT_EQ(modeOf(file()), 0600u);
  EXPECT_EQ(modeOf(folder()), 0700u);

  // An older file with wider permissions, as another application might have left it.
  ::chmod(file().c_str(), 0644);
  pageSets(login("second"));
  EXPECT_EQ(readFile(), "second");
  EXPECT_EQ(modeOf(file()), 0600u);
}

TEST_F(SuiteSessionTest, ExistingFolderKeepsItsMode) {
  std::filesystem::create_directories(folder());
  ::chmod(folder().c_str(), 0755);
  ASSERT_EQ(adopt(), false);

  pageSets(login("value"));
  EXPECT_EQ(readFile(), "value");
  EXPECT_EQ(modeOf(folder()), 0755u);
}

TEST_F(SuiteSessionTest, FailedWriteStillNarrowsTheOldFile) {
  if (::geteuid() == 0) GTEST_SKIP() << "root writes into a read-only folder";
  writeFile("old", 0644);
  ASSERT_EQ(adopt(), true);
  ::chmod(folder().c_str(), 0500);

  pageSets(login("new"));
  ::chmod(folder().c_str(), 0700);

  EXPECT_EQ(readFile(), "old");
  EXPECT_EQ(modeOf(file()), 0600u);
}

TEST_F(SuiteSessionTest, FileValuesThatAreNotCookieValuesAreNotInstalled) {
  struct Case {
    std::string value;
    bool installed;
  };
  const Case cases[] = {
      {"a;b=c", false},
      {"a,b", false},
      {"a b", false},
      {"a\tb", false},
      {"a\"b", false},
      {"a\\b", false},
      {std::string("a\x01") + "b", false},
      {std::string("a\x7f") + "b", false},
      {"a\nb", false},
      {"\xff\xfe", false},
      {std::string(4097, 'x'), false},
      {std::string(4096, 'x'), true},
      {"caf\xc3\xa9-token_1.2~=", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.value.substr(0, 16)));
    FakePlatform fp;
    fp.cookies.cookies.push_back(login("in-store"));
    SuiteSession s(fp.cookies, fp.environment);
    std::filesystem::create_directories(fp.environment.home /
                                        "Library/Application Support/Marlwick");
    std::ofstream(s.file(), std::ios::binary) << c.value;

    std::optional<bool> answer;
    s.adopt([&](bool installed) { answer = installed; });
    fp.queue.runPending();

    EXPECT_EQ(answer, c.installed);
    EXPECT_TRUE(s.ready());
    ASSERT_EQ(fp.cookies.cookies.size(), 1u);
    EXPECT_EQ(fp.cookies.cookies[0].value, c.installed ? c.value : "in-store");
    EXPECT_EQ(fp.log.has("cookies.setCookie"), c.installed);
  }
}

TEST_F(SuiteSessionTest, SuiteCookieIsTheOneForTheHostIgnoringCase) {
  // Host names are case-insensitive and the engine reports them in lower case, so a
  // differently spelt domain is the same host; a leading-dot domain is another domain.
  struct Case {
    std::string name;
    std::string domain;
    bool isSuiteCookie;
  };
  const Case cases[] = {
      {"dadezaz", "studio-mac.local", true},   {"dadezaz", "Studio-Mac.local", true},
      {"dadezaz", ".studio-mac.local", false}, {"dadezaz", "xstudio-mac.local", false},
      {"dadezaz", "mac.local", false},         {"dadezaz", "127.0.0.1", false},
      {"Dadezaz", "studio-mac.local", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " " + c.domain);
    FakePlatform fp;
    Cookie existing = login("in-store", c.domain);
    existing.name = c.name;
    fp.cookies.cookies.push_back(existing);
    SuiteSession s(fp.cookies, fp.environment);
    s.setHost("studio-mac.local");

    // Read: with no file, the known value is the suite cookie's.
    s.adopt([](bool) {});
    fp.queue.runPending();
    EXPECT_EQ(s.known(), c.isSuiteCookie ? std::optional<std::string>("in-store") : std::nullopt);

    // Replaced: a file value takes the suite cookie's place, or comes beside another cookie.
    std::filesystem::create_directories(s.file().parent_path());
    std::ofstream(s.file(), std::ios::binary) << "from-file";
    std::optional<bool> answer;
    s.adopt([&](bool installed) { answer = installed; });
    fp.queue.runPending();

    EXPECT_EQ(answer, true);
    EXPECT_EQ(fp.cookies.cookies.size(), c.isSuiteCookie ? 1u : 2u);
    EXPECT_EQ(fp.cookies.cookies[0].value, c.isSuiteCookie ? "from-file" : "in-store");
    // No echo: the installed cookie is read back as the suite cookie, so the file stays.
    std::ifstream in(s.file(), std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "from-file");
  }
}

TEST_F(SuiteSessionTest, HostSwitchInstallsForTheNewHostAndLeavesTheOldCookie) {
  p.cookies.cookies.push_back(login("local"));
  p.cookies.cookies.push_back(login("stale", "studio-mac.local"));
  writeFile("shared");

  // The host counts as it is when the store answers, not when adopt() was called.
  std::optional<bool> answer;
  session->adopt([&](bool installed) { answer = installed; });
  session->setHost("studio-mac.local");
  p.queue.runPending();

  EXPECT_EQ(answer, true);
  EXPECT_EQ(loginsFor("127.0.0.1").at(0).value, "local");
  ASSERT_EQ(loginsFor("studio-mac.local").size(), 1u);
  EXPECT_EQ(loginsFor("studio-mac.local")[0].value, "shared");
}

TEST_F(SuiteSessionTest, AnswersArrivingAfterDestructionAreDropped) {
  writeFile("v1");
  std::optional<bool> answer;

  // An adopt whose cookie list is still on its way.
  session->adopt([&](bool installed) { answer = installed; });
  session.reset();
  p.queue.runPending();
  EXPECT_EQ(answer, std::nullopt);

  // An adopt whose setCookie confirmation is still on its way.
  session = std::make_unique<SuiteSession>(p.cookies, p.environment);
  writeFile("v2");
  session->adopt([&](bool installed) { answer = installed; });
  p.queue.post([&] { session.reset(); });
  p.queue.runPending();
  EXPECT_EQ(answer, std::nullopt);
  EXPECT_EQ(loginsFor("127.0.0.1").at(0).value, "v2");

  // A change notification whose cookie list is still on its way.
  session = std::make_unique<SuiteSession>(p.cookies, p.environment);
  ASSERT_EQ(adopt(), false);
  p.cookies.cookies[0].value = "changed";
  session->cookiesDidChange(p.cookies);
  session.reset();
  p.queue.runPending();
  EXPECT_EQ(readFile(), "v2");
}

TEST_F(SuiteSessionTest, AFailedListingChangesNothing) {
  writeFile("from-file");
  p.cookies.cookies.push_back(login("in-store"));
  p.cookies.listingFails = true;

  // Adopting: the file's value is not weighed against an answer that never came.
  EXPECT_EQ(adopt(), false);
  EXPECT_FALSE(p.log.has("cookies.setCookie"));
  EXPECT_FALSE(session->ready());
  EXPECT_EQ(session->known(), std::nullopt);

  p.cookies.listingFails = false;
  ASSERT_EQ(adopt(), true);
  EXPECT_EQ(loginsFor("127.0.0.1").at(0).value, "from-file");

  // A change whose listing fails is not "the login is gone": the file stays.
  p.cookies.listingFails = true;
  pageSets(login("other", "studio-mac.local"));
  EXPECT_EQ(readFile(), "from-file");
  EXPECT_EQ(session->known(), "from-file");
}

TEST_F(SuiteSessionTest, ARefusedCookieIsReportedAndNotRemembered) {
  writeFile("newer");
  p.cookies.cookies.push_back(login("older"));
  p.cookies.writesFail = true;

  EXPECT_EQ(adopt(), false);
  EXPECT_TRUE(session->ready());
  EXPECT_EQ(session->known(), "older");
  EXPECT_EQ(loginsFor("127.0.0.1").at(0).value, "older");

  // Another cookie changes: the store still holds what it held, so the older login is not
  // written over the newer one in the file.
  pageSets(login("other", "studio-mac.local"));
  EXPECT_EQ(readFile(), "newer");
}

TEST_F(SuiteSessionTest, ALinkInThePlaceOfTheFileIsNeitherReadNorChanged) {
  const auto outside = p.environment.home / "outside";
  std::ofstream(outside) << "outside-value";
  ::chmod(outside.c_str(), 0644);
  std::filesystem::create_directories(folder());
  std::filesystem::create_symlink(outside, file());

  EXPECT_EQ(adopt(), false);
  EXPECT_TRUE(loginsFor("127.0.0.1").empty());

  // The next write replaces the link with a file of its own; the outside file keeps its
  // content and its mode.
  pageSets(login("value"));
  EXPECT_EQ(readFile(), "value");
  EXPECT_FALSE(std::filesystem::is_symlink(file()));
  EXPECT_EQ(modeOf(file()), 0600u);
  EXPECT_EQ(test::readFile(outside), "outside-value");
  EXPECT_EQ(modeOf(outside), 0644u);
}

// Another user of the computer could have put their login in a folder everybody can change,
// or could take the user's from it: the folder is used neither way, and the program says why
// once. The login the user makes meanwhile stays in the store.
TEST_F(SuiteSessionTest, AFolderOthersCanChangeIsNeitherReadNorWritten) {
  writeFile("planted");
  ::chmod(folder().c_str(), 0777);
  testing::internal::CaptureStderr();

  EXPECT_EQ(adopt(), false);
  EXPECT_TRUE(loginsFor("127.0.0.1").empty());
  pageSets(login("mine"));
  EXPECT_EQ(readFile(), "planted");
  EXPECT_EQ(adopt(), false);
  EXPECT_EQ(loginsFor("127.0.0.1").at(0).value, "mine");
  EXPECT_FALSE(session->flush());
  EXPECT_EQ(readFile(), "planted");

  const std::string said = testing::internal::GetCapturedStderr();
  EXPECT_THAT(said, testing::HasSubstr("not using " + folder().string() + ": " + folder().string() +
                                       " can be changed by every user (mode 0777)"));
  EXPECT_EQ(said.find("not using"), said.rfind("not using")) << said;

  // Once the folder is the user's alone, the next login is shared there.
  ::chmod(folder().c_str(), 0700);
  pageSets(login("renewed"));
  EXPECT_EQ(readFile(), "renewed");
  EXPECT_EQ(modeOf(file()), 0600u);
}

TEST_F(SuiteSessionTest, AFileFoundReadableByOthersIsNarrowedWhenRead) {
  writeFile("value", 0644);
  EXPECT_EQ(adopt(), true);
  EXPECT_EQ(modeOf(file()), 0600u);
  EXPECT_EQ(readFile(), "value");
}

// The sign-in on a full disk: the new login cannot reach the file. It does not count as
// shared, an activation does not put the stale file value back over it, and each chance
// that follows (a change, an activation, the quit) tries the copy again.
TEST_F(SuiteSessionTest, ALoginThatCannotBeWrittenIsNeitherLostNorUndone) {
  onASmallDisk([&](test::SmallDisk& disk) {
    writeFile("old");
    ASSERT_EQ(adopt(), true);
    ASSERT_TRUE(disk.fill());

    pageSets(login("signed-in"));
    EXPECT_EQ(readFile(), "old");
    EXPECT_EQ(session->known(), "old");

    // Activation while the disk is still full: the store keeps the user's login.
    EXPECT_EQ(adopt(), false);
    EXPECT_EQ(loginsFor("127.0.0.1").at(0).value, "signed-in");
    EXPECT_EQ(readFile(), "old");

    // Space returns; the next activation writes the login instead of taking the file's.
    disk.free();
    EXPECT_EQ(adopt(), false);
    EXPECT_EQ(readFile(), "signed-in");
    EXPECT_EQ(session->known(), "signed-in");
    EXPECT_EQ(loginsFor("127.0.0.1").at(0).value, "signed-in");
    EXPECT_EQ(modeOf(file()), 0600u);

    // The next change notification is a chance too, even one about another cookie.
    ASSERT_TRUE(disk.fill());
    pageSets(login("renewed"));
    EXPECT_EQ(readFile(), "signed-in");
    disk.free();
    pageSets(login("other", "studio-mac.local"));
    EXPECT_EQ(readFile(), "renewed");

    // And the quit.
    ASSERT_TRUE(disk.fill());
    pageSets(login("last"));
    EXPECT_FALSE(session->flush());
    EXPECT_EQ(readFile(), "renewed");
    disk.free();
    EXPECT_TRUE(session->flush());
    EXPECT_EQ(readFile(), "last");
    EXPECT_EQ(session->known(), "last");
    // Nothing is left to write, and no temporary file was left behind on the way.
    EXPECT_TRUE(session->flush());
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder()))
      names.push_back(entry.path().filename().string());
    EXPECT_THAT(names, testing::UnorderedElementsAre("suite-session"));
  });
}

// The old file, widened by another application since it was read, is narrowed even though
// the new value could not replace it (what the test above shows where root cannot be kept
// out of a folder).
TEST_F(SuiteSessionTest, AFailedWriteOnAFullDiskStillNarrowsTheOldFile) {
  onASmallDisk([&](test::SmallDisk& disk) {
    writeFile("old");
    ASSERT_EQ(adopt(), true);
    ::chmod(file().c_str(), 0644);
    ASSERT_TRUE(disk.fill());

    pageSets(login("new"));
    EXPECT_EQ(readFile(), "old");
    EXPECT_EQ(modeOf(file()), 0600u);
  });
}

// The sign-out on a read-only disk: the file cannot be deleted, and the old login in it is
// not installed again at the next activation.
TEST_F(SuiteSessionTest, ALogoutThatCannotBeWrittenIsNotUndone) {
  onASmallDisk([&](test::SmallDisk& disk) {
    writeFile("logged-in");
    ASSERT_EQ(adopt(), true);
    ASSERT_TRUE(disk.setReadOnly(true));

    p.cookies.erase("dadezaz", "127.0.0.1");
    p.queue.runPending();
    EXPECT_EQ(readFile(), "logged-in");
    EXPECT_EQ(session->known(), "logged-in");

    EXPECT_EQ(adopt(), false);
    EXPECT_TRUE(loginsFor("127.0.0.1").empty());

    ASSERT_TRUE(disk.setReadOnly(false));
    EXPECT_TRUE(session->flush());
    EXPECT_FALSE(std::filesystem::exists(file()));
    EXPECT_EQ(session->known(), std::nullopt);
  });
}

// While a copy is pending, another application of the suite writes its own login into the
// file: that one is newer, is not overwritten at quit, and is taken in as always.
TEST_F(SuiteSessionTest, AnotherApplicationsLaterLoginWinsOverAPendingCopy) {
  onASmallDisk([&](test::SmallDisk& disk) {
    writeFile("old");
    ASSERT_EQ(adopt(), true);
    ASSERT_TRUE(disk.fill());
    pageSets(login("ours"));
    disk.free();

    writeFile("theirs");
    EXPECT_TRUE(session->flush());
    EXPECT_EQ(readFile(), "theirs");

    EXPECT_EQ(adopt(), true);
    EXPECT_EQ(loginsFor("127.0.0.1").at(0).value, "theirs");
    EXPECT_EQ(readFile(), "theirs");
  });
}

}  // namespace
}  // namespace mw
