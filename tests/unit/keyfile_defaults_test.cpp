#include "platform/glib/keyfile_defaults.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "support/process_support.h"
#include "support/small_disk.h"

namespace mw {
namespace {

namespace fs = std::filesystem;
using glib::KeyFileDefaults;

class KeyFileDefaultsTest : public testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/mw-defaults-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    folder = pattern;
  }
  void TearDown() override { fs::remove_all(folder); }

  fs::path file() const { return folder / "marlwick-studio" / "defaults.conf"; }
  void handEdit(const std::string& content) const {
    fs::create_directories(file().parent_path());
    std::ofstream(file(), std::ios::binary) << content;
  }
  std::string onDisk(const fs::path& path) const { return test::readFile(path).value_or("<none>"); }

  // Runs `body` with the settings folder on a 16 KB disk of its own.
  void onASmallDisk(const std::function<void(test::SmallDisk&)>& body) {
    const test::SmallDiskRun run = test::onASmallDisk(file().parent_path(), 16 * 1024, body);
    if (!run.ran) GTEST_SKIP() << run.skipReason;
    EXPECT_TRUE(run.passed);
  }

  fs::path folder;
};

TEST_F(KeyFileDefaultsTest, ValuesAndFramesReadBackFromANewInstance) {
  {
    KeyFileDefaults defaults(file());
    EXPECT_EQ(defaults.boolForKey("showIntro"), std::nullopt);
    EXPECT_EQ(defaults.windowFrame("MarlwickStudioMain"), std::nullopt);
    defaults.setBool("showIntro", false);
    defaults.setBool("introSound", true);
    defaults.setWindowFrame("MarlwickStudioMain", "40 30 1000 700");
  }
  KeyFileDefaults again(file());
  EXPECT_EQ(again.boolForKey("showIntro"), false);
  EXPECT_EQ(again.boolForKey("introSound"), true);
  EXPECT_EQ(again.windowFrame("MarlwickStudioMain"), "40 30 1000 700");
  // Only the file itself is left: the temporary of each atomic write is gone.
  EXPECT_EQ(std::distance(fs::directory_iterator(file().parent_path()), fs::directory_iterator()),
            1);
}

TEST_F(KeyFileDefaultsTest, ValuesThatAreNotBooleansReadAsNoValue) {
  handEdit("[Defaults]\nshowIntro=maybe\nintroSound=\n");
  KeyFileDefaults defaults(file());
  EXPECT_EQ(defaults.boolForKey("showIntro"), std::nullopt);
  EXPECT_EQ(defaults.boolForKey("introSound"), std::nullopt);
}

TEST_F(KeyFileDefaultsTest, TheFileIsReadOnceAndWrittenOnlyOnAChange) {
  handEdit("[Defaults]\nshowIntro=false\n");
  KeyFileDefaults defaults(file());
  // What lies on disk afterwards is not read again...
  handEdit("[Defaults]\nshowIntro=true\n");
  EXPECT_EQ(defaults.boolForKey("showIntro"), false);

  // ...and setting a value it already has writes nothing.
  fs::remove(file());
  defaults.setBool("showIntro", false);
  EXPECT_FALSE(fs::exists(file()));

  defaults.setBool("introSound", false);
  KeyFileDefaults reread(file());
  EXPECT_EQ(reread.boolForKey("showIntro"), false);
  EXPECT_EQ(reread.boolForKey("introSound"), false);
}

TEST_F(KeyFileDefaultsTest, ADamagedFileKeepsWhatIsReadableAndIsSetAsideNotOverwritten) {
  struct Case {
    std::string damaged;
    std::optional<bool> showIntro;
    std::optional<std::string> frame;
  };
  const Case cases[] = {
      {"this line is not a setting\n[Defaults]\nshowIntro=false\n[Frames]\n"
       "MarlwickStudioMain=1 2 300 400\n",
       false, "1 2 300 400"},
      // The entries under a damaged group header belong to no known group.
      {"[Defaults]\nshowIntro=false\n[Frames\nMarlwickStudioMain=1 2 300 400\n", false,
       std::nullopt},
      {"[Defaults]\nshowIntro=false\n\x01\x02garbage\n[Frames]\nMarlwickStudioMain=5 6 7 8\n",
       false, "5 6 7 8"},
      {"showIntro=false\n[Frames]\nMarlwickStudioMain=5 6 7 8\n", std::nullopt, "5 6 7 8"},
      {"[Defaults]\n=no key\nshowIntro=false\n", false, std::nullopt},
  };
  for (const auto& c : cases) {
    const std::string label = testing::PrintToString(c.damaged);
    fs::remove_all(file().parent_path());
    handEdit(c.damaged);
    KeyFileDefaults defaults(file());
    EXPECT_EQ(defaults.boolForKey("showIntro"), c.showIntro) << label;
    EXPECT_EQ(defaults.windowFrame("MarlwickStudioMain"), c.frame) << label;
    // Reading changes nothing on disk.
    EXPECT_EQ(onDisk(file()), c.damaged) << label;

    defaults.setBool("introSound", false);
    EXPECT_EQ(onDisk(fs::path(file().string() + ".bad")), c.damaged) << label;
    KeyFileDefaults reread(file());
    EXPECT_EQ(reread.boolForKey("introSound"), false) << label;
    EXPECT_EQ(reread.boolForKey("showIntro"), c.showIntro) << label;
    EXPECT_EQ(reread.windowFrame("MarlwickStudioMain"), c.frame) << label;
  }
}

// The file is not secret and follows the umask; the folder is the user's alone, so that it is
// still trusted at the next launch whatever the umask.
TEST_F(KeyFileDefaultsTest, TheFileFollowsTheUsersUmaskAndTheFolderIsPrivate) {
  const mode_t previous = ::umask(027);
  {
    KeyFileDefaults defaults(file());
    defaults.setBool("showIntro", true);
  }
  ::umask(previous);
  struct stat info {};
  ASSERT_EQ(::stat(file().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0640u);
  ASSERT_EQ(::stat(file().parent_path().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0700u);
}

// Settings another user could have written (an intro that never shows, a window put off
// screen) are not taken: the defaults apply, changes stay in memory for the run, the file is
// left as it is, and the user is told once.
TEST_F(KeyFileDefaultsTest, AFolderOthersCanChangeIsNeitherReadNorWrittenForTheRun) {
  handEdit("[Defaults]\nshowIntro=false\n[Frames]\nMarlwickStudioMain=-5000 -5000 10 10\n");
  const std::string planted = onDisk(file());
  ::chmod(file().parent_path().c_str(), 0777);
  std::vector<std::string> notices;
  testing::internal::CaptureStderr();
  {
    KeyFileDefaults defaults(file());
    defaults.setSaveFailureHandler([&](const std::string& notice) { notices.push_back(notice); });
    EXPECT_EQ(defaults.boolForKey("showIntro"), std::nullopt);
    EXPECT_EQ(defaults.windowFrame("MarlwickStudioMain"), std::nullopt);
    EXPECT_TRUE(defaults.distrusted().has_value());

    defaults.setBool("showIntro", true);
    defaults.setWindowFrame("MarlwickStudioMain", "40 30 1000 700");
    EXPECT_EQ(defaults.boolForKey("showIntro"), true);
    EXPECT_EQ(onDisk(file()), planted);

    // Made private meanwhile: still not written over unseen in this run.
    ::chmod(file().parent_path().c_str(), 0700);
    defaults.setBool("introSound", false);
    EXPECT_EQ(onDisk(file()), planted);
  }
  const std::string said = testing::internal::GetCapturedStderr();
  EXPECT_EQ(onDisk(file()), planted);
  EXPECT_EQ(notices, std::vector<std::string>{KeyFileDefaults::distrustedNotice});
  EXPECT_NE(said.find("settings in " + file().parent_path().string() + " are not used"),
            std::string::npos)
      << said;
  EXPECT_EQ(said.find("marlwick-studio:"), said.rfind("marlwick-studio:")) << said;

  // The next run reads the folder the user has made their own.
  KeyFileDefaults next(file());
  EXPECT_EQ(next.boolForKey("showIntro"), false);
}

TEST_F(KeyFileDefaultsTest, AnUnwritablePlaceKeepsTheValuesInMemory) {
  // A plain file where the folder should be: nothing can be written, nothing breaks.
  std::ofstream(folder / "marlwick-studio") << "not a folder";
  KeyFileDefaults defaults(file());
  defaults.setBool("showIntro", false);
  EXPECT_EQ(defaults.boolForKey("showIntro"), false);
  EXPECT_EQ(onDisk(folder / "marlwick-studio"), "not a folder");
}

// The menu toggles and a moved window on a full disk: the values are in effect at once, the
// user is told once, and everything is written when space returns, with the next change or
// at the latest as the program quits (the object goes).
TEST_F(KeyFileDefaultsTest, ChangesThatCannotBeWrittenStayInEffectAndAreWrittenLater) {
  onASmallDisk([&](test::SmallDisk& disk) {
    handEdit("[Defaults]\nshowIntro=true\n");
    const std::string before = onDisk(file());
    std::vector<std::string> notices;
    {
      KeyFileDefaults defaults(file());
      defaults.setSaveFailureHandler([&](const std::string& notice) { notices.push_back(notice); });
      ASSERT_TRUE(disk.fill());

      defaults.setBool("showIntro", false);
      defaults.setBool("introSound", false);
      defaults.setWindowFrame("MarlwickStudioMain", "10 20 900 600");
      EXPECT_EQ(defaults.boolForKey("showIntro"), false);
      EXPECT_EQ(defaults.boolForKey("introSound"), false);
      EXPECT_EQ(defaults.windowFrame("MarlwickStudioMain"), "10 20 900 600");
      EXPECT_TRUE(defaults.unsaved());
      EXPECT_EQ(onDisk(file()), before);
      EXPECT_THAT(notices, testing::ElementsAre(KeyFileDefaults::saveFailedNotice));

      // Setting a value it already has is a chance to write the others, as is flush().
      defaults.setBool("showIntro", false);
      EXPECT_FALSE(defaults.flush());
      disk.free();
      defaults.setBool("showIntro", false);
      EXPECT_FALSE(defaults.unsaved());
      KeyFileDefaults reread(file());
      EXPECT_EQ(reread.boolForKey("showIntro"), false);
      EXPECT_EQ(reread.windowFrame("MarlwickStudioMain"), "10 20 900 600");

      // Full again: the last change is written as the object goes, once there is room.
      ASSERT_TRUE(disk.fill());
      defaults.setWindowFrame("MarlwickStudioMain", "30 40 900 600");
      EXPECT_EQ(KeyFileDefaults(file()).windowFrame("MarlwickStudioMain"), "10 20 900 600");
      disk.free();
    }
    KeyFileDefaults reread(file());
    EXPECT_EQ(reread.boolForKey("showIntro"), false);
    EXPECT_EQ(reread.boolForKey("introSound"), false);
    EXPECT_EQ(reread.windowFrame("MarlwickStudioMain"), "30 40 900 600");
    // Told once in the run, however many writes failed.
    EXPECT_EQ(notices.size(), 1u);
    // Only the settings are left in the folder: no temporary file of a failed write.
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(file().parent_path()))
      names.push_back(entry.path().filename().string());
    EXPECT_THAT(names, testing::UnorderedElementsAre("defaults.conf"));
  });
}

TEST_F(KeyFileDefaultsTest, AReadOnlyDiskKeepsTheValuesPendingUntilItIsWritable) {
  onASmallDisk([&](test::SmallDisk& disk) {
    KeyFileDefaults defaults(file());
    ASSERT_TRUE(disk.setReadOnly(true));
    defaults.setBool("introSound", false);
    EXPECT_EQ(defaults.boolForKey("introSound"), false);
    EXPECT_FALSE(defaults.flush());
    EXPECT_FALSE(fs::exists(file()));

    ASSERT_TRUE(disk.setReadOnly(false));
    EXPECT_TRUE(defaults.flush());
    EXPECT_EQ(KeyFileDefaults(file()).boolForKey("introSound"), false);
  });
}

}  // namespace
}  // namespace mw
