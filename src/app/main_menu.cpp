#include <filesystem>

#include "app/app_delegate.h"
#include "common/files.h"
#include "common/url.h"

namespace mw {

namespace {

using platform::MenuItem;

MenuItem item(std::string title, std::string action, std::string key, bool controller) {
  return MenuItem{.title = std::move(title),
                  .action = std::move(action),
                  .key = std::move(key),
                  .targetsController = controller};
}

MenuItem separator() { return MenuItem{.separator = true}; }

constexpr const char* kCredits =
    "Website design studio. Part of the Marlwick Development Suite.\n"
    "Made by the Marlwick team.\n"
    "\u00a9 2026 Marlwick. All rights reserved.";

constexpr const char* kHQMissing = "Marlwick HQ is not installed on this computer.";
constexpr const char* kHQMissingDetail =
    "Install Marlwick HQ to open it from here. Marlwick Studio works without it.";

// "~" expanded, "." and ".." resolved, repeated separators reduced, as a path is
// standardised before it is created and opened. A relative path is taken from the current
// folder first: a file URL can only carry an absolute one.
std::string standardize(const std::string& path, const std::filesystem::path& home) {
  std::string expanded = path;
  if (expanded == "~" || expanded.starts_with("~/")) expanded = home.string() + expanded.substr(1);
  std::filesystem::path absolute = expanded;
  if (absolute.is_relative()) {
    std::error_code error;
    absolute = std::filesystem::absolute(absolute, error);
  }
  std::filesystem::path normal = absolute.lexically_normal();
  std::string text = normal.string();
  if (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

}  // namespace

void AppDelegate::buildMainMenu() {
  platform::Menu appMenu;
  appMenu.items = {
      item("About Marlwick Studio", "showAbout", "", true),
      separator(),
      item("Play Intro", "replayIntro", "", true),
      item("Show Intro at Launch", "toggleIntro:", "", true),
      item("Play Intro Sound", "toggleIntroSound:", "", true),
      separator(),
      item("Open Marlwick HQ", "openHQ", "1", true),
      item("Open Exported Websites", "openExports", "", true),
      item("Restart Studio Service", "restartService", "", true),
      separator(),
      item("Hide Marlwick Studio", "hide:", "h", false),
      separator(),
      item("Quit (designers keep working)", "terminate:", "q", false),
      item("Stop Studio Service and Quit\u2026", "quitAndStop", "", true),
  };
  appMenu.items[3].state = introOn();
  appMenu.items[4].state = introSound_.enabled();

  platform::Menu edit{"Edit",
                      {
                          item("Undo", "undo:", "z", false),
                          item("Redo", "redo:", "Z", false),
                          separator(),
                          item("Cut", "cut:", "x", false),
                          item("Copy", "copy:", "c", false),
                          item("Paste", "paste:", "v", false),
                          item("Select All", "selectAll:", "a", false),
                      }};
  platform::Menu view{"View", {item("Reload", "reloadWeb", "r", true)}};
  platform::Menu windowMenu{"Window",
                            {
                                item("Minimize", "performMiniaturize:", "m", false),
                                item("Close", "performClose:", "w", false),
                            }};

  platform::MenuBar bar{{appMenu, edit, view, windowMenu}, "Window"};
  platform_.application.setMainMenu(bar, *this);
}

void AppDelegate::performMenuAction(const std::string& action, platform::MenuItemHandle& menuItem) {
  if (action == "showAbout") showAbout();
  else if (action == "replayIntro") replayIntro();
  else if (action == "toggleIntro:") toggleIntro(menuItem);
  else if (action == "toggleIntroSound:") toggleIntroSound(menuItem);
  else if (action == "openHQ") openHQ();
  else if (action == "openExports") openExports();
  else if (action == "restartService") restartService();
  else if (action == "quitAndStop") quitAndStop();
  else if (action == "reloadWeb") reloadWeb();
  else if (action == "showWindow") showWindow();
}

void AppDelegate::reloadWeb() {
  if (web_) web_->reloadFromOrigin();
}

void AppDelegate::openHQ() {
  // Applications are launched through their desktop entry here; when HQ has none, the user
  // is told rather than left wondering why nothing happened.
  if (platform_.workspace.launchApplication(values_.HQ_DESKTOP_ENTRY)) return;
  platform_.alerts.runModal({.messageText = kHQMissing, .informativeText = kHQMissingDetail});
}

void AppDelegate::openExports() {
  const std::string path =
      standardize(studioDir() + "/../HQ Output/websites", platform_.environment.homeDirectory());
  files::createDirectories(path);
  platform_.workspace.openURL(fileUrl(path));
}

void AppDelegate::showAbout() {
  platform_.application.showAboutPanel({"Marlwick Studio", kCredits});
  platform_.application.activateIgnoringOtherApps();
}

}  // namespace mw
