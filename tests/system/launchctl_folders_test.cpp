// Where the stand-in keeps its files, as the environment says: in-process, on UserFolders.

#include <gtest/gtest.h>
#include <pwd.h>
#include <stdlib.h>
#include <unistd.h>

#include <map>
#include <optional>
#include <string>

#include "launchctl/user_folders.h"

namespace {

using ::launchctl::UserFolders;

constexpr const char* kVariables[] = {"HOME",          "XDG_CONFIG_HOME", "XDG_STATE_HOME",
                                      "XDG_DATA_HOME", "XDG_CACHE_HOME",  "XDG_RUNTIME_DIR"};

// Sets the variables for one case and puts the test process's own values back afterwards.
class Environment {
 public:
  explicit Environment(const std::map<std::string, std::string>& values) {
    for (const char* name : kVariables) {
      if (const char* value = std::getenv(name)) {
        saved_[name] = value;
      }
      ::unsetenv(name);
    }
    for (const auto& [name, value] : values) {
      ::setenv(name.c_str(), value.c_str(), 1);
    }
  }
  ~Environment() {
    for (const char* name : kVariables) {
      auto saved = saved_.find(name);
      if (saved != saved_.end()) {
        ::setenv(name, saved->second.c_str(), 1);
      } else {
        ::unsetenv(name);
      }
    }
  }

 private:
  std::map<std::string, std::string> saved_;
};

TEST(LaunchctlFolders, OnlyAbsoluteBaseFoldersCountTheRestFallBackToTheDefaults) {
  // The XDG base-directory rules: "If an implementation encounters a relative path in any of
  // these variables it should consider the path invalid and ignore it." Used relative to the
  // working folder, each starting folder would get its own jobs.
  const passwd* entry = ::getpwuid(::getuid());
  ASSERT_NE(entry, nullptr);
  const std::string account = entry->pw_dir;
  struct Case {
    const char* name;
    std::map<std::string, std::string> environment;
    UserFolders expected;
  };
  const Case cases[] = {
      {"defaults",
       {{"HOME", "/home/ann"}},
       {"/home/ann", "/home/ann/.config", "/home/ann/.local/state", ""}},
      {"absolute values",
       {{"HOME", "/home/ann"},
        {"XDG_CONFIG_HOME", "/cfg"},
        {"XDG_STATE_HOME", "/var/st"},
        {"XDG_RUNTIME_DIR", "/run/user/7"}},
       {"/home/ann", "/cfg", "/var/st", "/run/user/7"}},
      {"relative values",
       {{"HOME", "/home/ann"},
        {"XDG_CONFIG_HOME", "cfg"},
        {"XDG_STATE_HOME", "./state"},
        {"XDG_DATA_HOME", "data"},
        {"XDG_CACHE_HOME", "cache"},
        {"XDG_RUNTIME_DIR", "run"}},
       {"/home/ann", "/home/ann/.config", "/home/ann/.local/state", ""}},
      {"a tilde is no home folder",
       {{"HOME", "/home/ann"}, {"XDG_CONFIG_HOME", "~/cfg"}, {"XDG_STATE_HOME", "~/state"}},
       {"/home/ann", "/home/ann/.config", "/home/ann/.local/state", ""}},
      {"empty values",
       {{"HOME", "/home/ann"},
        {"XDG_CONFIG_HOME", ""},
        {"XDG_STATE_HOME", ""},
        {"XDG_RUNTIME_DIR", ""}},
       {"/home/ann", "/home/ann/.config", "/home/ann/.local/state", ""}},
      {"a relative home: the account's",
       {{"HOME", "home/ann"}},
       {account, account + "/.config", account + "/.local/state", ""}},
      {"no home: the account's",
       {},
       {account, account + "/.config", account + "/.local/state", ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Environment environment(c.environment);
    UserFolders folders = UserFolders::fromEnvironment();
    EXPECT_EQ(folders.home, c.expected.home);
    EXPECT_EQ(folders.config, c.expected.config);
    EXPECT_EQ(folders.state, c.expected.state);
    EXPECT_EQ(folders.runtime, c.expected.runtime);
  }
}

}  // namespace
