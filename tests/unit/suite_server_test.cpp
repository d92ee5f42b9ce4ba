#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server/suite_server.h"
#include "support/fake/fake_platform.h"
#include "support/fake/part_rig.h"
#include "support/process_support.h"

namespace mw {
namespace {

namespace fs = std::filesystem;

fs::path serverHostFile(const fake::FakePlatform& p) {
  return p.environment.home / "Library/Application Support/Marlwick/server-host";
}

// Puts a server-host file in place as a user editing it by hand would.
void handEdit(const fake::FakePlatform& p, const std::string& content) {
  fs::create_directories(serverHostFile(p).parent_path());
  std::ofstream(serverHostFile(p), std::ios::binary) << content;
}

std::string contentOf(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// ---- clean ----

TEST(SuiteServerClean, NormalisesTypedText) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"  Studio-Mac.local  ", "studio-mac.local"},
      {"HTTP://Studio-Mac.local:8790/", "studio-mac.local"},
      {"https://100.64.0.7:8790/static/icon.png", "100.64.0.7"},
      {"studio-mac.local:8790", "studio-mac.local"},
      {"//studio-mac.local", "studio-mac.local"},
      {"https://http://studio-mac.local", "studio-mac.local"},
      {"studio-mac.local:", "studio-mac.local"},
      {"", std::nullopt},
      {"    ", std::nullopt},
      {"http://", std::nullopt},
      {":8790", std::nullopt},
      {"my mac.local", std::nullopt},
      {"studio_mac.local", std::nullopt},
      {"[fe80::1]:8790", std::nullopt},
      {"[::1]", std::nullopt},
      {"::1", std::nullopt},
      // One trailing dot, the root's, goes: the name resolves the same without it.
      {"127.0.0.2.", "127.0.0.2"},
      {"Studio.Example.:8790", "studio.example"},
      {"studio.example..", "studio.example."},
      // A name with letters beyond ASCII comes out in the ASCII form DNS carries.
      {"Bücher.example", "xn--bcher-kva.example"},
      {"http://bücher.example:8790/", "xn--bcher-kva.example"},
      {"bücher_x.example", std::nullopt},
      // White space and line breaks of every kind around the text.
      {"\u00A0studio-mac.local\u2003", "studio-mac.local"},
      {"\u2029Studio-Mac.local\r\n", "studio-mac.local"},
      // A tab is a control character, not a separator, so it is not trimmed.
      {"\tstudio-mac.local", std::nullopt},
      {"studio-mac.local\u0085", "studio-mac.local"},
      {"\u2028  Studio-Mac.local:8790/  \u3000", "studio-mac.local"},
      // The scheme is lower-cased before it is looked for.
      {"HTTPS://Studio-Mac.local", "studio-mac.local"},
      // A line break inside the text is not trimmed and fails the pattern.
      {"studio\nmac.local", std::nullopt},
      // Lower-casing beyond ASCII still leaves characters the pattern refuses.
      {"ST\u00DCDIO.local", "xn--stdio-lva.local"},
      {"\u0130stanbul.local", "xn--istanbul-o0e.local"},
      // Full-width letters are the same letters to the name rules.
      {"\uFF33tudio.local", "studio.local"},
      // Broken UTF-8 never comes out as a host.
      {"studio\xFF.local", std::nullopt},
      {"///", std::nullopt},
      {"studio-mac.local:8790:", std::nullopt},
  };
  for (const auto& [typed, expected] : cases) {
    const auto host = SuiteServer::clean(typed);
    EXPECT_EQ(host, expected) << testing::PrintToString(typed);
    if (host) {
      EXPECT_FALSE(host->empty());
      EXPECT_EQ(host->find_first_of("/:"), std::string::npos);
    }
  }
}

// ---- the server-host file ----

TEST(SuiteServerStore, LivesInTheSharedFolderUnderHome) {
  fake::FakePlatform p;
  EXPECT_EQ(SuiteServer::file(p.environment), serverHostFile(p));
}

TEST(SuiteServerStore, SavedHostReadsBackAsWritten) {
  fake::FakePlatform p;
  EXPECT_EQ(SuiteServer::saved(p.environment), std::nullopt);

  SuiteServer::save(p.environment, "Studio-A.local");
  EXPECT_EQ(contentOf(serverHostFile(p)), "Studio-A.local");
  EXPECT_EQ(SuiteServer::saved(p.environment), "Studio-A.local");

  SuiteServer::save(p.environment, "100.64.0.7");
  EXPECT_EQ(SuiteServer::saved(p.environment), "100.64.0.7");
}

// The file is not secret and follows the umask. Its folder also holds the suite's login and
// is trusted only while nobody else can change it: it is made private, as are the folders
// made on the way to it.
TEST(SuiteServerStore, TheFileFollowsTheUsersUmaskAndItsFolderIsPrivate) {
  const auto modeOf = [](const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
  };
  const struct {
    mode_t umask, file, folder;
  } cases[] = {{077, 0600, 0700}, {022, 0644, 0700}, {027, 0640, 0700}, {002, 0664, 0700}};
  for (const auto& c : cases) {
    fake::FakePlatform p;
    const mode_t previous = ::umask(c.umask);
    SuiteServer::save(p.environment, "studio-mac.local");
    ::umask(previous);
    EXPECT_EQ(modeOf(serverHostFile(p)), c.file) << "umask " << c.umask;
    EXPECT_EQ(modeOf(serverHostFile(p).parent_path()), c.folder) << "umask " << c.umask;
    EXPECT_EQ(modeOf(p.environment.home / "Library"), c.folder) << "umask " << c.umask;
  }
}

// A server another user put in a folder they can change is not this user's choice, and the
// user's own choice is not given to such a folder either.
TEST(SuiteServerStore, AFolderAnotherUserCanChangeIsNeitherReadNorWritten) {
  const bool root = ::geteuid() == 0;
  for (const bool theirs : {false, true}) {
    if (theirs && !root) continue;  // only root can give a folder away
    SCOPED_TRACE(theirs ? "another user's folder" : "a folder every user can change");
    fake::FakePlatform p;
    const auto folder = serverHostFile(p).parent_path();
    fs::create_directories(folder);
    std::ofstream(serverHostFile(p)) << "planted.example";
    if (theirs)
      ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
    else
      ::chmod(folder.c_str(), 0777);

    testing::internal::CaptureStderr();
    EXPECT_EQ(SuiteServer::saved(p.environment), std::nullopt);
    SuiteServer::save(p.environment, "studio-mac.local");
    SuiteServer::save(p.environment, std::nullopt);
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_EQ(test::readFile(serverHostFile(p)), "planted.example");
    EXPECT_NE(said.find("not using " + folder.string()), std::string::npos) << said;
    EXPECT_EQ(said.find("not using"), said.rfind("not using")) << said;
  }
}

TEST(SuiteServerStore, ALinkInThePlaceOfTheFileReadsAsNoValue) {
  fake::FakePlatform p;
  const auto outside = p.environment.home / "outside";
  std::ofstream(outside) << "secret-host.local";
  fs::create_directories(serverHostFile(p).parent_path());
  fs::create_symlink(outside, serverHostFile(p));
  EXPECT_EQ(SuiteServer::saved(p.environment), std::nullopt);
}

TEST(SuiteServerStore, ReadsHandEditedFilesTrimmedAndRefusesDamage) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"  studio-mac.local\n", "studio-mac.local"},
      {"\u00A0studio-mac.local\r\n\u2029", "studio-mac.local"},
      {" \n ", std::nullopt},
      {"caf\xE9.local", std::nullopt},  // Latin-1, not UTF-8
      // Whole, this would trim to a host; a file this large is not read at all.
      {"studio-mac.local" + std::string(64 * 1024, ' '), std::nullopt},
      // A host is a few hundred bytes at most; a file of a few kilobytes is not one.
      {"studio-mac.local" + std::string(2000, ' '), std::nullopt},
      {" studio-mac.local" + std::string(900, ' '), "studio-mac.local"},
      // A control character anywhere but in the trimmed ends makes the file damage: it must
      // reach neither the connect page nor a request.
      {std::string("studio\0mac.local", 16), std::nullopt},
      {"studio-mac.local\x01", std::nullopt},
      {"studio\tmac.local", std::nullopt},
      {"studio\x7Fmac.local", std::nullopt},
      {"studio\u0085mac.local", std::nullopt},
      {"studio\u0080mac.local", std::nullopt},
      {"studio-m\u00E4c.local", "studio-m\u00E4c.local"},
  };
  for (const auto& [content, expected] : cases) {
    fake::FakePlatform p;
    handEdit(p, content);
    EXPECT_EQ(SuiteServer::saved(p.environment), expected) << testing::PrintToString(content);
  }
}

TEST(SuiteServerStore, EmptyTextIsWrittenButReadsAsNoValue) {
  fake::FakePlatform p;
  SuiteServer::save(p.environment, "");
  ASSERT_TRUE(fs::exists(serverHostFile(p)));
  EXPECT_EQ(fs::file_size(serverHostFile(p)), 0u);
  EXPECT_EQ(SuiteServer::saved(p.environment), std::nullopt);
}

TEST(SuiteServerStore, NoValueDeletesTheFile) {
  fake::FakePlatform p;
  SuiteServer::save(p.environment, "studio-mac.local");
  SuiteServer::save(p.environment, std::nullopt);
  EXPECT_FALSE(fs::exists(serverHostFile(p)));
  EXPECT_EQ(SuiteServer::saved(p.environment), std::nullopt);

  // With nothing to delete, only the folder appears.
  fake::FakePlatform fresh;
  SuiteServer::save(fresh.environment, std::nullopt);
  EXPECT_TRUE(fs::is_directory(serverHostFile(fresh).parent_path()));
  EXPECT_FALSE(fs::exists(serverHostFile(fresh)));
}

// ---- built-in hosts ----

TEST(SuiteServerBuiltIn, SplitsTheBundleListKeepingOrderAndCase) {
  struct Case {
    std::optional<std::string> value;  // none: the key is absent
    std::vector<std::string> hosts;
  };
  const std::vector<Case> cases = {
      {" studio-a.local, ,100.64.0.7 ,", {"studio-a.local", "100.64.0.7"}},
      {"Studio-A.local,studio-a.local", {"Studio-A.local", "studio-a.local"}},
      {"\tstudio-a.local\u00A0,\u2003", {"studio-a.local"}},
      // Line breaks are not horizontal white space and stay.
      {"studio-a.local\n, b", {"studio-a.local\n", "b"}},
      {"not a host!", {"not a host!"}},
      {",,", {}},
      {"", {}},
      {std::nullopt, {}},
  };
  for (const auto& c : cases) {
    fake::FakePlatform p;
    if (c.value) p.bundle.setString("MWHosts", *c.value);
    EXPECT_EQ(SuiteServer::builtIn(p.bundle), c.hosts) << c.value.value_or("(absent)");
  }

  fake::FakePlatform p;
  p.bundle.setOther("MWHosts");
  EXPECT_TRUE(SuiteServer::builtIn(p.bundle).empty());
}

TEST(SuiteServerBase, ComposesSchemeHostAndPort) {
  EXPECT_EQ(SuiteServer::base("127.0.0.1", 8790), "http://127.0.0.1:8790");
  EXPECT_EQ(SuiteServer::base("Studio-A.local", 80), "http://Studio-A.local:80");
}

// ---- the connect page ----

// What the connect page shows, and the text its field starts with.
struct AskPage {
  std::string text;
  std::string field;
  bool operator==(const AskPage&) const = default;
};

std::ostream& operator<<(std::ostream& out, const AskPage& page) {
  return out << page.text << " [field: " << page.field << "]";
}

AskPage shown(const pages::Page& page) {
  const std::string marker = "value=\"";
  const auto at = page.html.find(marker, page.html.find("<input id=\"a\""));
  const auto end = page.html.find('"', at + marker.size());
  return {fake::visibleText(page.html),
          fake::visibleText(page.html.substr(at + marker.size(), end - at - marker.size()))};
}

AskPage expected(const std::string& app, const std::string& explanation, const std::string& field) {
  return {"Connect " + app + " to the Marlwick computer\n" + explanation + "\nConnect\nTry again",
          field};
}

std::string explanationTrying(const std::string& tried) {
  return "Couldn't find the Marlwick computer automatically (tried " + tried +
         "). Make sure it's awake, then enter its name or address. On the same Wi-Fi that's its "
         "name ending in .local; anywhere else, its Tailscale address.";
}

TEST(SuiteServerAskPage, WithNothingStoredTriesThisComputerAlone) {
  fake::FakePlatform p;
  const auto page = SuiteServer::askPage(p.environment, p.bundle, "Marlwick Studio", std::nullopt);
  EXPECT_EQ(shown(page), expected("Marlwick Studio", explanationTrying("this computer"), ""));
  EXPECT_EQ(page.kind, pages::Kind::Connect);
  EXPECT_EQ(page.channel, std::optional<std::string>("mwserver"));
}

TEST(SuiteServerAskPage, ListsTheStoredHostThenTheBuiltInOnes) {
  fake::FakePlatform p;
  SuiteServer::save(p.environment, "studio-mac.local");
  p.bundle.setString("MWHosts", "100.64.0.7");
  EXPECT_EQ(shown(SuiteServer::askPage(p.environment, p.bundle, "Marlwick Studio", std::nullopt)),
            expected("Marlwick Studio",
                     explanationTrying("this computer, studio-mac.local, 100.64.0.7"),
                     "studio-mac.local"));

  // A stored host that is also built in is tried, and listed, twice.
  p.bundle.setString("MWHosts", "studio-mac.local");
  EXPECT_EQ(shown(SuiteServer::askPage(p.environment, p.bundle, "Marlwick Studio", std::nullopt)),
            expected("Marlwick Studio",
                     explanationTrying("this computer, studio-mac.local, studio-mac.local"),
                     "studio-mac.local"));
}

TEST(SuiteServerAskPage, AnErrorReplacesTheWholeExplanationAndTypedTextStaysInTheField) {
  fake::FakePlatform p;
  SuiteServer::save(p.environment, "studio-mac.local");
  p.bundle.setString("MWHosts", "100.64.0.7");
  EXPECT_EQ(shown(SuiteServer::askPage(p.environment, p.bundle, "Marlwick Studio",
                                       "The Studio did not answer.")),
            expected("Marlwick Studio", "The Studio did not answer.", "studio-mac.local"));

  const auto typed = SuiteServer::askPage(p.environment, p.bundle, "Marlwick Studio", std::nullopt,
                                          SuiteServer::Typed{"[::1]", "Not a host."});
  EXPECT_EQ(shown(typed).field, "[::1]");
  EXPECT_NE(shown(typed).text.find("\nNot a host.\n"), std::string::npos);
}

TEST(SuiteServerAskPage, EscapesEveryInsertedValue) {
  fake::FakePlatform p;
  // A hand-edited file and the bundle can hold anything.
  handEdit(p, "a\"><script>x</script>");
  p.bundle.setString("MWHosts", "b&c.local");
  const auto page = SuiteServer::askPage(p.environment, p.bundle, "Studio <Beta>", std::nullopt);
  EXPECT_EQ(page.html.find("<script>"), std::string::npos);
  EXPECT_EQ(shown(page), expected("Studio <Beta>",
                                  explanationTrying("this computer, a\"><script>x</script>, b&c.local"),
                                  "a\"><script>x</script>"));
}

}  // namespace
}  // namespace mw
