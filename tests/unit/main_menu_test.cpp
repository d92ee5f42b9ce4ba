/*
 * Tests the main menu bar that AppDelegate builds on a FakePlatform, and what several menu
 * commands do. The helpers item, separator and expectedBar build a whole expected MenuBar, so one
 * equality check covers every title, action, key, target flag and check mark. Command tests use a
 * fixture built on fake::FakeController. It builds the menu and window, clears the log, then calls
 * performMenuAction on the installed target the way a menu item would. Results are read from the
 * fake workspace, alerts, log, HTTP and web view records.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "app/app_delegate.h"
#include "support/fake/fake_controller.h"
#include "support/fake/fake_platform.h"

namespace mw {
namespace {

using fake::FakePlatform;
using platform::Menu;
using platform::MenuBar;
using platform::MenuItem;

// Builds one expected entry. controller fills targetsController, which in expectedBar is false
// only for the Hide, first Quit, Edit and Window entries. state stays unset unless given, and only
// the two toggle items give one.
MenuItem item(std::string title, std::string action, std::string key, bool controller,
              std::optional<bool> state = std::nullopt) {
  return MenuItem{.title = std::move(title),
                  .action = std::move(action),
                  .key = std::move(key),
                  .targetsController = controller,
                  .state = state};
}

// Only the flag is set; title, action and key keep their defaults.
MenuItem separator() {
  MenuItem line;
  line.separator = true;
  return line;
}

// The two arguments become the check marks of the intro toggles, so one helper serves every
// combination of settings the tests try.
MenuBar expectedBar(bool introOn, bool soundOn) {
  // The application menu has an empty title.
  Menu application{"",
                   {
                       item("About Marlwick Studio", "showAbout", "", true),
                       separator(),
                       item("Play Intro", "replayIntro", "", true),
                       item("Show Intro at Launch", "toggleIntro:", "", true, introOn),
                       item("Play Intro Sound", "toggleIntroSound:", "", true, soundOn),
                       separator(),
                       item("Open Marlwick HQ", "openHQ", "1", true),
                       item("Open Exported Websites", "openExports", "", true),
                       item("Restart Studio Service", "restartService", "", true),
                       separator(),
                       item("Hide Marlwick Studio", "hide:", "h", false),
                       separator(),
                       item("Quit (designers keep working)", "terminate:", "q", false),
                       item("Stop Studio Service and Quit\xE2\x80\xA6", "quitAndStop", "", true),
                   }};
  Menu edit{"Edit",
            {
                item("Undo", "undo:", "z", false),
                item("Redo", "redo:", "Z", false),
                separator(),
                item("Cut", "cut:", "x", false),
                item("Copy", "copy:", "c", false),
                item("Paste", "paste:", "v", false),
                item("Select All", "selectAll:", "a", false),
            }};
  Menu view{"View", {item("Reload", "reloadWeb", "r", true)}};
  Menu window{"Window",
              {
                  item("Minimize", "performMiniaturize:", "m", false),
                  item("Close", "performClose:", "w", false),
              }};
  // The second MenuBar field is set to the title of the last menu.
  return MenuBar{{application, edit, view, window}, "Window"};
}

// The handle given to performMenuAction; state holds the last value passed to setState and stays
// nullopt if the command never calls it.
struct RecordingItem : platform::MenuItemHandle {
  void setState(bool on) override { state = on; }
  std::optional<bool> state;
};

// Runs all four combinations, each on a fresh FakePlatform so no setting or log carries over;
// SCOPED_TRACE names the failing combination.
TEST(MainMenuBarTest, WholeBarWithCheckMarksFromTheSettingsAtBuildTime) {
  for (bool introOn : {true, false}) {
    for (bool soundOn : {true, false}) {
      SCOPED_TRACE(testing::Message() << "intro " << introOn << ", sound " << soundOn);
      FakePlatform p;
      ProgramValues values;
      p.defaults.values["showIntro"] = introOn;
      p.defaults.values["introSound"] = soundOn;
      auto app = std::make_shared<AppDelegate>(p.platform, values);
      app->buildMainMenu();
      ASSERT_TRUE(p.app.mainMenu.has_value());
      EXPECT_EQ(*p.app.mainMenu, expectedBar(introOn, soundOn));
      // The menu's target must be the delegate itself, so the items' actions reach AppDelegate.
      EXPECT_EQ(p.app.menuTarget, app.get());
    }
  }
}

// showIntro is never set, and introSound holds a string; neither leaves its item unchecked, so the
// bar matches expectedBar(true, true).
TEST(MainMenuBarTest, MissingSettingsCountAsOn) {
  FakePlatform p;
  ProgramValues values;
  p.defaults.values["introSound"] = std::string("off");  // not a Boolean
  auto app = std::make_shared<AppDelegate>(p.platform, values);
  app->buildMainMenu();
  ASSERT_TRUE(p.app.mainMenu.has_value());
  EXPECT_EQ(*p.app.mainMenu, expectedBar(true, true));
}

// p, values, app and web() used below come from fake::FakeController.
class MainMenuCommandTest : public testing::Test, protected fake::FakeController {
 protected:
  // The menu must exist for choose() to find a target, and the window for the web commands to act
  // on; clearing the log leaves only the command's own calls.
  void build() {
    app->buildMainMenu();
    app->buildWindow();
    p.log.clear();
  }

  // Runs the command the way a menu item does: through the installed target.
  void choose(const std::string& action) {
    RecordingItem handle;
    // A fatal assertion here returns from choose() only, so the test's later checks then fail as
    // well.
    ASSERT_NE(p.app.menuTarget, nullptr);
    p.app.menuTarget->performMenuAction(action, handle);
  }
};

TEST_F(MainMenuCommandTest, ReloadRevalidatesTheShownPageOnly) {
  build();
  choose("reloadWeb");
  // runPending runs any work the command left queued before the log is read.
  p.queue.runPending();
  EXPECT_EQ(p.log.calls, std::vector<std::string>{"web.reloadFromOrigin"});
  EXPECT_TRUE(p.http.sent.empty());
  // The reload leaves the program's base URL as it was.
  EXPECT_EQ(values.BASE, "http://127.0.0.1:8790");
}

// With the shown page sent away to another site, the reload is a fresh load of the Studio URL
// rather than reloadFromOrigin, and nothing opens in the desktop's browser.
TEST_F(MainMenuCommandTest, ReloadOnAPageAboutTheServersAnswerLoadsTheStudioPageAgain) {
  build();
  // The Studio sends its page on to another site, which the window does not follow.
  app->mainView().serverChosen({"127.0.0.1", "http://127.0.0.1:8790"});
  app->mainView().loadStudio("http://127.0.0.1:8790/");
  web().redirect("http://127.0.0.1:8790/", "https://sso.example.com/");
  // Clearing the load's own requests and log leaves only what the reload does.
  web().requests.clear();
  p.log.clear();

  choose("reloadWeb");
  ASSERT_EQ(web().requests.size(), 1u);
  EXPECT_EQ(web().requests[0].url, "http://127.0.0.1:8790/");
  EXPECT_FALSE(p.log.has("web.reloadFromOrigin"));
  EXPECT_TRUE(p.workspace.opened.empty());
}

TEST_F(MainMenuCommandTest, OpenHQLaunchesItsDesktopEntryOrSaysItIsNotInstalled) {
  build();
  p.workspace.installedApplications = {"app.marlwick.hq.desktop"};
  choose("openHQ");
  EXPECT_EQ(p.workspace.launched, std::vector<std::string>{"app.marlwick.hq.desktop"});
  EXPECT_TRUE(p.alerts.shown.empty());
  EXPECT_TRUE(p.workspace.opened.empty());

  // With no application installed, the same command gives one alert without buttons and still
  // opens no URL.
  p.workspace.installedApplications.clear();
  choose("openHQ");
  ASSERT_EQ(p.alerts.shown.size(), 1u);
  EXPECT_EQ(p.alerts.shown[0].messageText, "Marlwick HQ is not installed on this computer.");
  EXPECT_TRUE(p.alerts.shown[0].buttons.empty());
  EXPECT_TRUE(p.workspace.opened.empty());
}

TEST_F(MainMenuCommandTest, AboutPanelNamesTheProductWithThreeCreditLines) {
  build();
  choose("showAbout");
  ASSERT_TRUE(p.app.aboutPanel.has_value());
  EXPECT_EQ(p.app.aboutPanel->applicationName, "Marlwick Studio");
  const std::string& credits = p.app.aboutPanel->credits;
  EXPECT_EQ(credits.substr(0, credits.find('\n')),
            "Website design studio. Part of the Marlwick Development Suite.");
  // Two newlines with none at the end make exactly three credit lines.
  EXPECT_EQ(std::count(credits.begin(), credits.end(), '\n'), 2);
  EXPECT_NE(credits.back(), '\n');
  EXPECT_EQ(p.log.calls, (std::vector<std::string>{"app.showAboutPanel", "app.activate"}));
}

// "@HOME@" stands for the home folder, "@CWD@" for the current folder the test runs in.
TEST(MainMenuExportsTest, CreatesAndOpensTheFolderBesideTheStudioFolder) {
  struct Case {
    const char* name;
    std::optional<std::string> studioDir;  // as the bundle names it; none: the default
    std::string exports;                   // the folder created and opened
    bool created;
  };
  // The exports folder is "HQ Output/websites" in the parent of the Studio folder. For example
  // "@HOME@/srv/studio/" drops its trailing separator, has the parent @HOME@/srv, and gives
  // @HOME@/srv/HQ Output/websites. "studios/../studio" resolves against the current folder to
  // work/studio, whose parent is the work folder.
  const Case cases[] = {
      {"default Studio folder", std::nullopt, "@HOME@/Desktop/Marlwick/HQ Output/websites", true},
      {"configured Studio folder", "@HOME@/srv/studio", "@HOME@/srv/HQ Output/websites", true},
      {"trailing separator", "@HOME@/srv/studio/", "@HOME@/srv/HQ Output/websites", true},
      {"tilde for the home folder", "~/work/studio", "@HOME@/work/HQ Output/websites", true},
      // An absolute file URL: a relative one would name the first folder as the URL's host.
      {"relative to the current folder", "studios/../studio", "@CWD@/HQ Output/websites", true},
      // Opened even when it cannot be made: the desktop then says what it finds.
      {"cannot be made", "/proc/mw-none/studio", "/proc/mw-none/HQ Output/websites", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakePlatform p;
    ProgramValues values;
    const std::string home = p.environment.home.string();
    // The space in the folder's name makes the expected file URL carry %20.
    const auto work = p.environment.home / "work dir";
    std::filesystem::create_directories(work);
    // Replaces only the first occurrence of each marker; each case string has at most one.
    const auto expand = [&](std::string text) {
      for (const auto& [marker, value] : {std::pair{"@HOME@", home}, std::pair{"@CWD@", work.string()}})
        if (auto at = text.find(marker); at != std::string::npos)
          text.replace(at, std::string(marker).size(), value);
      return text;
    };
    if (c.studioDir) p.bundle.setString("MWStudioDir", expand(*c.studioDir));
    // Relative Studio folders resolve against work only while the command runs; the old folder is
    // restored before any expectation.
    const auto before = std::filesystem::current_path();
    std::filesystem::current_path(work);
    auto app = std::make_shared<AppDelegate>(p.platform, values);
    app->buildMainMenu();
    RecordingItem handle;
    p.app.menuTarget->performMenuAction("openExports", handle);
    std::filesystem::current_path(before);

    const std::string folder = expand(c.exports);
    // Every case creates the folder except the one under /proc.
    EXPECT_EQ(std::filesystem::is_directory(folder), c.created);
    std::string url = "file://" + folder;
    for (auto at = url.find(' '); at != std::string::npos; at = url.find(' ')) url.replace(at, 1, "%20");
    // Exactly one URL is opened, also when the folder could not be made.
    EXPECT_EQ(p.workspace.opened, std::vector<std::string>{url});
    // No case, the default included, places the output inside home/Desktop/Marlwick/studio.
    EXPECT_FALSE(std::filesystem::exists(home + "/Desktop/Marlwick/studio/HQ Output"));
  }
}

// With the Studio folder at home/studio, the exports folder is home/HQ Output/websites, and that
// path is the one named in the alert.
TEST(MainMenuExportsTest, WithNoFileManagerToOpenTheFolderTheUserIsToldWhereItIs) {
  FakePlatform p;
  ProgramValues values;
  p.bundle.setString("MWStudioDir", (p.environment.home / "studio").string());
  auto app = std::make_shared<AppDelegate>(p.platform, values);
  // Called directly, not through the menu target; with the workspace's default opens flag, no
  // alert follows.
  app->openExports();
  EXPECT_TRUE(p.alerts.shown.empty());

  // Once the workspace fails to open the folder, one alert without buttons gives its location.
  p.workspace.opens = false;
  app->openExports();
  ASSERT_EQ(p.alerts.shown.size(), 1u);
  EXPECT_EQ(p.alerts.shown[0].messageText, "No file manager could open the exported websites.");
  EXPECT_EQ(p.alerts.shown[0].informativeText,
            "They are in " + p.environment.home.string() + "/HQ Output/websites.");
  EXPECT_TRUE(p.alerts.shown[0].buttons.empty());
}

}  // namespace
}  // namespace mw
