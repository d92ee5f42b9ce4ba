#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/files.h"
#include "common/text.h"
#include "common/url.h"

namespace mw {
namespace {

namespace fs = std::filesystem;

// A fresh folder per test, removed afterwards.
class TemporaryFolder {
 public:
  TemporaryFolder() {
    std::string pattern = (fs::temp_directory_path() / "mw-common-XXXXXX").string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path = pattern;
  }
  ~TemporaryFolder() {
    fs::permissions(path, fs::perms::owner_all, fs::perm_options::add);
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
  fs::path path;
};

// Sets the process umask for the length of a test.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : previous_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(previous_); }

 private:
  mode_t previous_;
};

mode_t modeOf(const fs::path& path) {
  struct stat info;
  if (::stat(path.c_str(), &info) != 0) return static_cast<mode_t>(-1);
  return info.st_mode & 07777;
}

std::string contentOf(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

void writeFile(const fs::path& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}

std::vector<std::string> namesIn(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// ---- text ----

TEST(CommonText, TrimsEachWhiteSpaceClassAtBothEndsOnly) {
  struct Case {
    std::string text;
    std::string trimmedBoth;        // Z, U+000A..U+000D, U+0085
    std::string trimmedHorizontal;  // Zs and tab
  };
  const std::vector<Case> cases = {
      // The tab is horizontal white space but, being a control character, not a separator.
      {" \t a b \t ", "\t a b \t", "a b"},
      // No-break space, em space, ideographic space and the Ogham space mark are all Zs.
      {"\u00A0\u2003x\u3000\u1680", "x", "x"},
      // Line breaks and the line and paragraph separators are not horizontal.
      {"\r\n x\n", "x", "\r\n x\n"},
      {"\u0085x\u2028\u2029", "x", "\u0085x\u2028\u2029"},
      {"\v\fx", "x", "\v\fx"},
      // A zero-width space is a format character, not a separator.
      {"\u200Bx\u200B", "\u200Bx\u200B", "\u200Bx\u200B"},
      {" \u00A0\n ", "", "\n"},
      {"", "", ""},
      // Broken UTF-8 is left untouched rather than cut at a guess.
      {" caf\xE9 ", " caf\xE9 ", " caf\xE9 "},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text::trimWhitespaceAndNewlines(c.text), c.trimmedBoth) << c.text;
    EXPECT_EQ(text::trimHorizontalWhitespace(c.text), c.trimmedHorizontal) << c.text;
  }
}

TEST(CommonText, AcceptsOnlyWellFormedUtf8) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"", true},
      {"studio-mac.local", true},
      {"caf\xC3\xA9", true},        // é
      {"\xE2\x80\xA8", true},       // U+2028
      {"\xF0\x9F\x8E\xA8", true},   // U+1F3A8
      {"\xF4\x8F\xBF\xBF", true},   // U+10FFFF, the last scalar value
      {"caf\xE9", false},           // Latin-1
      {"\xC0\xAF", false},          // overlong "/"
      {"\xE0\x80\xAF", false},      // overlong "/"
      {"\xF0\x80\x80\xAF", false},  // overlong "/"
      {"\xED\xA0\x80", false},      // U+D800, a surrogate
      {"\xED\xBF\xBF", false},      // U+DFFF
      {"\xF4\x90\x80\x80", false},  // U+110000
      {"\xF5\x80\x80\x80", false},
      {"\x80", false},       // a continuation byte alone
      {"\xE2\x82", false},   // cut short at the end
      {"\xE2\x82x", false},  // cut short in the middle
      {"\xFF", false},
  };
  for (const auto& [bytes, valid] : cases) {
    EXPECT_EQ(text::isValidUtf8(bytes), valid) << testing::PrintToString(bytes);
  }
}

TEST(CommonText, LowercasesWithTheFullUnicodeMapping) {
  EXPECT_EQ(text::lowercase("Studio-MAC.local"), "studio-mac.local");
  // One character may become two: capital I with dot above keeps its dot as a combining mark.
  EXPECT_EQ(text::lowercase("\u0130"), "i\u0307");
  EXPECT_EQ(text::lowercase("\u00C4B"), "\u00E4b");
  // Sigma takes its final form at the end of a word.
  EXPECT_EQ(text::lowercase("\u03A3\u0391\u03A3"), "\u03C3\u03B1\u03C2");
}

TEST(CommonText, EscapesHtmlSpecialCharacters) {
  EXPECT_EQ(text::escapeHtml("a&b<c>d\"e'f"), "a&amp;b&lt;c&gt;d&quot;e&#39;f");
  EXPECT_EQ(text::escapeHtml("&amp;"), "&amp;amp;");
  EXPECT_EQ(text::escapeMarkupText("a&b<c>d\"e'f"), "a&amp;b&lt;c&gt;d\"e'f");
  EXPECT_EQ(text::escapeHtml("studio-mac.local, 100.64.0.7"), "studio-mac.local, 100.64.0.7");
}

// ---- files ----

TEST(CommonFiles, AtomicWriteGivesExactlyTheModeWhateverTheUmask) {
  for (mode_t mask : {mode_t{077}, mode_t{0}}) {
    ScopedUmask umask(mask);
    TemporaryFolder folder;
    const auto target = folder.path / "suite-session";
    // An older copy with wider permissions must not lend them to the new one.
    writeFile(target, "old");
    fs::permissions(target, fs::perms::all);

    ASSERT_TRUE(files::writeAtomically(target, "secret", 0600));
    EXPECT_EQ(contentOf(target), "secret");
    EXPECT_EQ(modeOf(target), 0600) << "umask " << mask;
    EXPECT_EQ(namesIn(folder.path), std::vector<std::string>{"suite-session"});

    // Without a mode of its own the file gets the default one, less the umask.
    ASSERT_TRUE(files::writeAtomically(folder.path / "server-host", ""));
    EXPECT_EQ(modeOf(folder.path / "server-host"), 0666 & ~mask) << "umask " << mask;
    EXPECT_EQ(contentOf(folder.path / "server-host"), "");
  }
}

TEST(CommonFiles, FailedAtomicWriteKeepsTheTargetAndLeavesNoTemporary) {
  TemporaryFolder folder;
  // Renaming a file over a non-empty folder fails for every user, root included.
  const auto occupied = folder.path / "server-host";
  fs::create_directory(occupied);
  writeFile(occupied / "inside", "kept");
  EXPECT_FALSE(files::writeAtomically(occupied, "new"));
  EXPECT_EQ(contentOf(occupied / "inside"), "kept");
  EXPECT_EQ(namesIn(folder.path), std::vector<std::string>{"server-host"});

  EXPECT_FALSE(files::writeAtomically(folder.path / "missing" / "file", "new"));
}

TEST(CommonFiles, AtomicWriteIntoAReadOnlyFolderFails) {
  if (::geteuid() == 0) GTEST_SKIP() << "root writes into read-only folders";
  TemporaryFolder folder;
  const auto target = folder.path / "server-host";
  writeFile(target, "old");
  fs::permissions(folder.path, fs::perms::owner_read | fs::perms::owner_exec);
  EXPECT_FALSE(files::writeAtomically(target, "new"));
  EXPECT_EQ(contentOf(target), "old");
}

TEST(CommonFiles, CreatedFoldersGetTheModeAndExistingOnesKeepTheirs) {
  ScopedUmask umask(022);
  TemporaryFolder folder;
  const auto existing = folder.path / "Library";
  fs::create_directory(existing);
  ::chmod(existing.c_str(), 0750);

  const auto leaf = existing / "Application Support" / "Marlwick";
  ASSERT_TRUE(files::createDirectories(leaf, 0777));
  EXPECT_EQ(modeOf(existing), 0750);
  EXPECT_EQ(modeOf(existing / "Application Support"), 0777);
  EXPECT_EQ(modeOf(leaf), 0777);

  // Asking again changes nothing and still succeeds.
  ASSERT_TRUE(files::createDirectories(leaf, 0700));
  EXPECT_EQ(modeOf(leaf), 0777);

  // Without a mode of its own a folder gets the default one, less the umask.
  ASSERT_TRUE(files::createDirectories(folder.path / "plain-folder" / "below"));
  EXPECT_EQ(modeOf(folder.path / "plain-folder"), 0755);
  EXPECT_EQ(modeOf(folder.path / "plain-folder" / "below"), 0755);

  writeFile(folder.path / "plain", "");
  EXPECT_FALSE(files::createDirectories(folder.path / "plain" / "below"));
}

TEST(CommonFiles, ReadSmallRefusesLargeAndIrregularFiles) {
  TemporaryFolder folder;
  const auto file = folder.path / "f";
  writeFile(file, std::string(16, 'x'));
  EXPECT_EQ(files::readSmall(file, 16), std::string(16, 'x'));
  EXPECT_EQ(files::readSmall(file, 15), std::nullopt);
  writeFile(file, "");
  EXPECT_EQ(files::readSmall(file), "");

  EXPECT_EQ(files::readSmall(folder.path / "missing"), std::nullopt);
  EXPECT_EQ(files::readSmall(folder.path), std::nullopt);
  // A named pipe with no writer would block a plain open for ever.
  const auto fifo = folder.path / "pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(files::readSmall(fifo), std::nullopt);
  // A link is not followed, even to a small regular file, unless the caller asks.
  fs::create_symlink(file, folder.path / "link");
  EXPECT_EQ(files::readSmall(folder.path / "link"), std::nullopt);
  EXPECT_EQ(files::readSmall(folder.path / "link", 16, files::Links::Followed), "");
}

TEST(CommonFiles, RestrictModeNarrowsTheFileItselfNeverALinksTarget) {
  TemporaryFolder folder;
  const auto file = folder.path / "f";
  writeFile(file, "x");
  ::chmod(file.c_str(), 0644);
  EXPECT_TRUE(files::restrictMode(file, 0600));
  EXPECT_EQ(modeOf(file), 0600);
  // Already narrower: left as it is.
  ::chmod(file.c_str(), 0400);
  EXPECT_TRUE(files::restrictMode(file, 0600));
  EXPECT_EQ(modeOf(file), 0400);

  const auto outside = folder.path / "outside";
  writeFile(outside, "y");
  ::chmod(outside.c_str(), 0644);
  fs::create_symlink(outside, folder.path / "link");
  EXPECT_FALSE(files::restrictMode(folder.path / "link", 0600));
  EXPECT_EQ(modeOf(outside), 0644);
  EXPECT_FALSE(files::restrictMode(folder.path / "missing", 0600));
}

// Whether the primary group of this user is the user's own private one (the only kind of
// group whose write permission lets nobody else in).
bool hasAPrivateGroup() {
  const passwd* account = ::getpwuid(::geteuid());
  const group* primary = account ? ::getgrgid(account->pw_gid) : nullptr;
  if (!primary || std::string(primary->gr_name) != account->pw_name) return false;
  for (char** member = primary->gr_mem; *member; ++member)
    if (std::string(*member) != account->pw_name) return false;
  return true;
}

TEST(CommonFiles, AFolderAnotherUserCouldChangeIsNotTrustedAndNeitherIsOneBelowIt) {
  constexpr uid_t kNobody = 65534;
  const bool root = ::geteuid() == 0;
  struct Case {
    const char* name;
    std::function<void(const fs::path& home)> make;  // makes the Marlwick folder's state
    std::optional<std::string> why;                  // a part of the reason; none: trusted
    bool needsRoot = false;
  };
  const auto library = [](const fs::path& home) { return home / "Library"; };
  const auto marlwick = [](const fs::path& home) {
    return home / "Library/Application Support/Marlwick";
  };
  const auto make = [&](const fs::path& home, mode_t mode) {
    fs::create_directories(marlwick(home));
    ::chmod(marlwick(home).c_str(), mode);
  };
  const Case cases[] = {
      {"not made yet", [](const fs::path&) {}, std::nullopt},
      {"the user's, private", [&](const fs::path& h) { make(h, 0700); }, std::nullopt},
      {"the user's, readable by all", [&](const fs::path& h) { make(h, 0755); }, std::nullopt},
      {"writable by every user", [&](const fs::path& h) { make(h, 0777); },
       "can be changed by every user (mode 0777)"},
      {"writable by every user, sticky", [&](const fs::path& h) { make(h, 01777); },
       "can be changed by every user (mode 1777)"},
      {"writable by another group",
       [&](const fs::path& h) {
         make(h, 0775);
         ASSERT_EQ(::chown(marlwick(h).c_str(), static_cast<uid_t>(-1), kNobody), 0);
       },
       "can be changed by the users of group 65534 (mode 0775)", true},
      {"another user's",
       [&](const fs::path& h) {
         make(h, 0755);
         ASSERT_EQ(::chown(marlwick(h).c_str(), kNobody, kNobody), 0);
       },
       "belongs to another user (uid 65534)", true},
      // Whoever can change a folder above it can put another Marlwick folder in its place.
      {"below a folder every user can change",
       [&](const fs::path& h) {
         make(h, 0700);
         ::chmod(library(h).c_str(), 0777);
       },
       "Library can be changed by every user"},
      {"a link to another user's folder",
       [&](const fs::path& h) {
         fs::create_directories(marlwick(h).parent_path());
         fs::create_directory(h / "theirs");
         ASSERT_EQ(::chown((h / "theirs").c_str(), kNobody, kNobody), 0);
         fs::create_directory_symlink(h / "theirs", marlwick(h));
       },
       "belongs to another user (uid 65534)", true},
      {"a link to a folder of the user's",
       [&](const fs::path& h) {
         fs::create_directories(marlwick(h).parent_path());
         fs::create_directory(h / "mine");
         ::chmod((h / "mine").c_str(), 0700);
         fs::create_directory_symlink(h / "mine", marlwick(h));
       },
       std::nullopt},
      {"a file in its place",
       [&](const fs::path& h) {
         fs::create_directories(marlwick(h).parent_path());
         writeFile(marlwick(h), "");
       },
       "is not a folder"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needsRoot && !root) continue;  // only root can give a folder away
    TemporaryFolder home;
    c.make(home.path);
    const auto why = files::whyNotTrusted(marlwick(home.path), home.path);
    EXPECT_EQ(why.has_value(), c.why.has_value()) << why.value_or("trusted");
    if (why && c.why) {
      EXPECT_NE(why->find(*c.why), std::string::npos) << *why;
    }
    // The folder the user has made their own again is trusted again.
    if (why && c.needsRoot && fs::is_directory(marlwick(home.path))) {
      ASSERT_EQ(::chown(marlwick(home.path).c_str(), ::geteuid(), ::getegid()), 0);
      ::chmod(marlwick(home.path).c_str(), 0700);
      EXPECT_EQ(files::whyNotTrusted(marlwick(home.path), home.path), std::nullopt);
    }
  }

  // Outside the home only the folder itself is judged: a private folder in the shared
  // temporary folder is the user's.
  TemporaryFolder outside;
  EXPECT_EQ(files::whyNotTrusted(outside.path, "/nonexistent-home"), std::nullopt);
  ::chmod(outside.path.c_str(), 0777);
  EXPECT_NE(files::whyNotTrusted(outside.path, "/nonexistent-home"), std::nullopt);
}

TEST(CommonFiles, AGroupWritableFolderIsTrustedWhenTheGroupIsTheUsersOwn) {
  if (!hasAPrivateGroup()) GTEST_SKIP() << "this user's primary group is shared";
  TemporaryFolder home;
  const auto folder = home.path / ".config/marlwick-studio";
  fs::create_directories(folder);
  ::chmod((home.path / ".config").c_str(), 0775);
  ::chmod(folder.c_str(), 0770);
  ASSERT_EQ(::chown(folder.c_str(), static_cast<uid_t>(-1), ::getpwuid(::geteuid())->pw_gid), 0);
  ASSERT_EQ(::chown((home.path / ".config").c_str(), static_cast<uid_t>(-1),
                    ::getpwuid(::geteuid())->pw_gid),
            0);
  EXPECT_EQ(files::whyNotTrusted(folder, home.path), std::nullopt);
}

TEST(CommonFiles, RemoveReportsWhetherTheFileIsGone) {
  TemporaryFolder folder;
  const auto file = folder.path / "f";
  writeFile(file, "x");
  EXPECT_TRUE(files::remove(file));
  EXPECT_FALSE(fs::exists(file));
  // Missing already: gone all the same.
  EXPECT_TRUE(files::remove(file));
  // Something that cannot be removed as a file stays, and says so.
  fs::create_directory(file);
  EXPECT_FALSE(files::remove(file));
  EXPECT_TRUE(fs::is_directory(file));
}

// ---- URLs ----

TEST(CommonUrl, ParsesSchemeAndHost) {
  struct Case {
    std::string text;
    std::optional<std::string> scheme;  // none: not a URL
    std::optional<std::string> host;
  };
  const std::vector<Case> cases = {
      {"http://127.0.0.1:8790", "http", "127.0.0.1"},
      {"http://Studio-A.local:8790/x", "http", "Studio-A.local"},
      {"HTTPS://studio-a.local", "https", "studio-a.local"},
      {"http://user@h:1/", "http", "h"},
      {"http://a@b@h/", "http", "h"},
      {"http://[::1]:8790/", "http", "::1"},
      {"http://h?q=a/b", "http", "h"},
      {"http://h#frag", "http", "h"},
      {"about:blank", "about", std::nullopt},
      {"data:text/html,x", "data", std::nullopt},
      {"file:///tmp/x", "file", std::nullopt},
      {"x-app+1.0://h", "x-app+1.0", "h"},
      {"not a url", std::nullopt, std::nullopt},
      {"1http://h", std::nullopt, std::nullopt},
      {"://h", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto url = parseUrl(c.text);
    ASSERT_EQ(url.has_value(), c.scheme.has_value()) << c.text;
    if (!url) continue;
    EXPECT_EQ(url->scheme, *c.scheme) << c.text;
    EXPECT_EQ(url->host, c.host) << c.text;
  }
}

TEST(CommonUrl, ComparesHostsWithoutAsciiCase) {
  EXPECT_TRUE(sameHost("Studio-A.local", "studio-a.local"));
  EXPECT_TRUE(sameHost("127.0.0.1", "127.0.0.1"));
  EXPECT_FALSE(sameHost("studio-a.local", "studio-a.local."));
  EXPECT_FALSE(sameHost("studio-a.local", ".studio-a.local"));
  // Only ASCII letters fold; "Ä" and "ä" are different bytes to DNS.
  EXPECT_FALSE(sameHost("\u00C4.local", "\u00E4.local"));
}

}  // namespace
}  // namespace mw
