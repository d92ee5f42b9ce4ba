// The bundle reader on real files: the installation's Info.plist, and the user's own one in
// their configuration folder, whose keys win over the bundle's when nobody else could have
// written it.

#include "platform/plist/plist_bundle.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>

namespace mw::plist {
namespace {

namespace fs = std::filesystem;
using platform::InfoValue;

// Opens in binary mode so the text lands byte for byte with no newline translation. The default
// mode truncates, so each call replaces any earlier contents, and a failure to open is not
// reported.
void writeFile(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// An XML property list of `entries`, each already a value element ("<string>x</string>").
std::string plistOf(const std::map<std::string, std::string>& entries) {
  std::string text =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n";
  for (const auto& [key, value] : entries) {
    // Each value goes in verbatim, so a caller can pass any element, such as an integer. Keys come
    // out in the map's sorted order.
    text += "\t<key>" + key + "</key>\n\t" + value + "\n";
  }
  return text + "</dict>\n</plist>\n";
}

// Wraps the text as it stands, with no escaping, so callers must pass text without markup
// characters.
std::string string(const std::string& text) { return "<string>" + text + "</string>"; }

// What a lookup gave, in one comparable word: "-" (no entry), "other" (not a string), or the
// string itself.
std::string shown(const std::optional<InfoValue>& value) {
  if (!value) return "-";
  return value->kind == InfoValue::Kind::String ? value->text : "other";
}

class PlistBundleTest : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp fills in the Xs of this buffer in place, so the buffer must be writable and its
    // final name is read back on the next lines.
    char pattern[] = "/tmp/mw-bundle-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr) << std::strerror(errno);
    root_ = pattern;
    // The bundle is built on root_/prefix, and kFromTheBundle shows it reads its Info.plist from
    // share/marlwick-studio below that prefix.
    fs::create_directories(root_ / "prefix/share/marlwick-studio");
    writeFile(root_ / "prefix/share/marlwick-studio/Info.plist",
              plistOf({{"CFBundleIdentifier", string("app.marlwick.studio")},
                       {"MWStudioDir", string("/srv/bundle-studio")},
                       {"MWPython", string("/usr/bin/bundle-python")},
                       {"MWHosts", string("bundle.example")}}));
    home_ = root_ / "home";
    fs::create_directories(home_ / ".config/marlwick-studio");
    // Sets the home folder's mode to exactly 0700, so only the owner can write it and the
    // ownership and permission checks pass unless a case loosens them.
    fs::permissions(home_, fs::perms::owner_all);
  }
  void TearDown() override {
    std::error_code error;
    // The error_code overload keeps teardown from throwing if something under root_ cannot be
    // removed.
    fs::remove_all(root_, error);
  }

  fs::path userFile() const { return home_ / ".config/marlwick-studio/Info.plist"; }
  PlistBundle bundle() const {
    // The effective user is passed as the owner the user file must have, and home_ is the folder
    // whose subfolders are checked for others' write access.
    return PlistBundle(root_ / "prefix", userFile(), ::geteuid(), home_);
  }

  // The three keys a user may set, and the bundle's identity, as the bundle answers them.
  std::string lookup(const PlistBundle& bundle) const {
    // Example: with no user file this gives kFromTheBundle; a missing key shows as "-" and a
    // non-string as "other".
    return shown(bundle.infoValue("MWStudioDir")) + " | " + shown(bundle.infoValue("MWPython")) +
           " | " + shown(bundle.infoValue("MWHosts")) + " | " + bundle.identifier().value_or("-");
  }

  fs::path root_, home_;
};

const char* kFromTheBundle =
    "/srv/bundle-studio | /usr/bin/bundle-python | bundle.example | app.marlwick.studio";

TEST_F(PlistBundleTest, TheUsersKeysWinKeyByKey) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> entries;
    std::string expected;
  };
  const Case cases[] = {
      {"one key",
       {{"MWStudioDir", string("/home/ann/studio")}},
       "/home/ann/studio | /usr/bin/bundle-python | bundle.example | app.marlwick.studio"},
      {"every key",
       {{"MWStudioDir", string("/a")}, {"MWPython", string("/b")}, {"MWHosts", string("c, d")}},
       "/a | /b | c, d | app.marlwick.studio"},
      // A key present wins whatever its type, as in the bundle: a number reads as no string,
      // and the program then uses its built-in default.
      {"a number",
       {{"MWHosts", "<integer>7</integer>"}},
       "/srv/bundle-studio | /usr/bin/bundle-python | other | app.marlwick.studio"},
      {"an empty string",
       {{"MWStudioDir", string("")}},
       " | /usr/bin/bundle-python | bundle.example | app.marlwick.studio"},
      // The bundle's identity is the installation's.
      {"not the identifier", {{"CFBundleIdentifier", string("evil.example")}}, kFromTheBundle},
      {"an empty dictionary", {}, kFromTheBundle},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The file is rewritten and a fresh bundle is built for each case, so no case sees an earlier
    // case's keys.
    writeFile(userFile(), plistOf(c.entries));
    testing::internal::CaptureStderr();
    EXPECT_EQ(lookup(bundle()), c.expected);
    // A well-formed user file must be used silently; any warning line would fail here.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  }

  // Read afresh on every lookup, as the bundle's own file is.
  PlistBundle reading = bundle();
  writeFile(userFile(), plistOf({{"MWPython", string("/first")}}));
  EXPECT_EQ(shown(reading.infoValue("MWPython")), "/first");
  writeFile(userFile(), plistOf({{"MWPython", string("/second")}}));
  EXPECT_EQ(shown(reading.infoValue("MWPython")), "/second");
  fs::remove(userFile());
  // Once the file is removed, every key falls back to the installation's value.
  EXPECT_EQ(lookup(reading), kFromTheBundle);
}

TEST_F(PlistBundleTest, AUserFileOthersCouldHaveWrittenIsIgnoredWithOneLineWhy) {
  // The planted value must never appear; each case below keeps this file from being used.
  const std::string good = plistOf({{"MWStudioDir", string("/planted")}});
  const fs::path elsewhere = root_ / "elsewhere.plist";
  const fs::path config = home_ / ".config";
  struct Case {
    const char* name;
    std::function<void()> make;  // after the user's file is written
    std::string why;
  };
  const Case cases[] = {
      {"a symbolic link",
       [&] {
         writeFile(elsewhere, good);
         fs::remove(userFile());
         fs::create_symlink(elsewhere, userFile());
       },
       "it is a symbolic link"},
      {"another user's", [&] { ASSERT_EQ(::chown(userFile().c_str(), 65534, -1), 0); },
       "it is owned by user 65534, not by user " + std::to_string(::geteuid())},
      {"writable by others", [&] { ::chmod(userFile().c_str(), 0666); },
       "it is writable by others"},
      {"in a folder others may write", [&] { ::chmod(config.c_str(), 0777); },
       "the folder " + config.string() + " above it is writable by others"},
      {"not a property list", [&] { writeFile(userFile(), "MWStudioDir=/planted\n"); },
       "it is not a property list holding a dictionary"},
      {"a folder",
       [&] {
         fs::remove(userFile());
         fs::create_directory(userFile());
       },
       "Is a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // remove_all clears the directory left by the "a folder" case, and the chmod undoes the "in a
    // folder others may write" case before the next case runs.
    fs::remove_all(userFile());
    ::chmod(config.c_str(), 0700);
    writeFile(userFile(), good);
    c.make();
    // Capture starts after construction, so the expected line must be printed during lookup. Two
    // lookups still yield exactly one line, so the reason is reported once per bundle object and
    // not once per lookup.
    PlistBundle reading = bundle();
    testing::internal::CaptureStderr();
    EXPECT_EQ(lookup(reading), kFromTheBundle);
    EXPECT_EQ(lookup(reading), kFromTheBundle);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "marlwick-studio: " + userFile().string() + " is not used: " + c.why + "\n");
  }
}

TEST_F(PlistBundleTest, TheUsersFileIsInTheirConfigurationFolder) {
  // As the XDG base-directory rules say: XDG_CONFIG_HOME when it is absolute, else ~/.config.
  struct Case {
    std::optional<std::string> configHome;
    std::string expected;
  };
  const Case cases[] = {
      {std::nullopt, "/home/ann/.config/marlwick-studio/Info.plist"},
      {"/cfg", "/cfg/marlwick-studio/Info.plist"},
      {"cfg", "/home/ann/.config/marlwick-studio/Info.plist"},
      {"", "/home/ann/.config/marlwick-studio/Info.plist"},
  };
  const char* savedHome = std::getenv("HOME");
  const char* savedConfig = std::getenv("XDG_CONFIG_HOME");
  // The values are copied into strings because the pointers from getenv may no longer be valid
  // after the setenv calls below.
  const std::string home = savedHome ? savedHome : "", config = savedConfig ? savedConfig : "";
  ::setenv("HOME", "/home/ann", 1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.configHome.value_or("unset"));
    if (c.configHome) {
      ::setenv("XDG_CONFIG_HOME", c.configHome->c_str(), 1);
    } else {
      ::unsetenv("XDG_CONFIG_HOME");
    }
    EXPECT_EQ(PlistBundle::userInfoPlistPath(), c.expected);
    // The constructor that takes only the prefix works out the user file's path by the same rules
    // as the static function.
    EXPECT_EQ(PlistBundle(root_ / "prefix").userInfoPlist(), c.expected);
  }
  // Restores both variables, unsetting any that were absent, so later tests see the original
  // environment.
  savedHome ? ::setenv("HOME", home.c_str(), 1) : ::unsetenv("HOME");
  savedConfig ? ::setenv("XDG_CONFIG_HOME", config.c_str(), 1) : ::unsetenv("XDG_CONFIG_HOME");
}

}  // namespace
}  // namespace mw::plist
