#include <filesystem>
#include <optional>
#include <span>

#include "app/app_delegate.h"
#include "common/files.h"
#include "common/url.h"

namespace mw {

namespace {

using platform::MenuItemHandle;

// One entry of the menu bar: its title, selector and key, and for the items that target the
// controller, what they do and the check mark they start with. The menu builder and the
// dispatcher both read this one table, so an item and its action cannot drift apart.
struct Command {
  const char* title = nullptr;  // none: a separator
  const char* selector = "";
  const char* key = "";
  // None: the action travels the responder chain (the focused widget, the window, the
  // application), as the standard editing and window commands do.
  void (*run)(AppDelegate&, MenuItemHandle&) = nullptr;
  std::optional<bool> (*state)(AppDelegate&) = nullptr;
};

constexpr Command kSeparator{};

const Command kApplicationMenu[] = {
    {"About Marlwick Studio", "showAbout", "", [](AppDelegate& a, MenuItemHandle&) { a.showAbout(); }},
    kSeparator,
    {"Play Intro", "replayIntro", "",
     [](AppDelegate& a, MenuItemHandle&) { a.introOverlay().replayIntro(a.window()); }},
    {"Show Intro at Launch", "toggleIntro:", "",
     [](AppDelegate& a, MenuItemHandle& item) { a.introOverlay().toggleIntro(item); },
     [](AppDelegate& a) -> std::optional<bool> { return a.introOverlay().introOn(); }},
    {"Play Intro Sound", "toggleIntroSound:", "",
     [](AppDelegate& a, MenuItemHandle& item) { a.introOverlay().toggleIntroSound(item); },
     [](AppDelegate& a) -> std::optional<bool> {
       return a.introOverlay().introSound().enabled();
     }},
    kSeparator,
    {"Open Marlwick HQ", "openHQ", "1", [](AppDelegate& a, MenuItemHandle&) { a.openHQ(); }},
    {"Open Exported Websites", "openExports", "",
     [](AppDelegate& a, MenuItemHandle&) { a.openExports(); }},
    {"Restart Studio Service", "restartService", "",
     [](AppDelegate& a, MenuItemHandle&) { a.restartService(); }},
    kSeparator,
    {"Hide Marlwick Studio", "hide:", "h"},
    kSeparator,
    {"Quit (designers keep working)", "terminate:", "q"},
    {"Stop Studio Service and Quit\u2026", "quitAndStop", "",
     [](AppDelegate& a, MenuItemHandle&) { a.service().quitAndStop(); }},
};

const Command kEditMenu[] = {
    {"Undo", "undo:", "z"},        {"Redo", "redo:", "Z"},  kSeparator,
    {"Cut", "cut:", "x"},          {"Copy", "copy:", "c"},  {"Paste", "paste:", "v"},
    {"Select All", "selectAll:", "a"},
};

const Command kViewMenu[] = {
    {"Reload", "reloadWeb", "r", [](AppDelegate& a, MenuItemHandle&) { a.reloadWeb(); }},
};

const Command kWindowMenu[] = {
    {"Minimize", "performMiniaturize:", "m"},
    {"Close", "performClose:", "w"},
};

struct MenuTable {
  const char* title;
  std::span<const Command> commands;
};

// The application menu has no title of its own: the desktop shows the program's name for it.
const MenuTable kMenuBar[] = {
    {"", kApplicationMenu}, {"Edit", kEditMenu}, {"View", kViewMenu}, {"Window", kWindowMenu}};

constexpr const char* kCredits =
    "Website design studio. Part of the Marlwick Development Suite.\n"
    "Made by the Marlwick team.\n"
    "\u00a9 2026 Marlwick. All rights reserved.";

constexpr const char* kHQMissing = "Marlwick HQ is not installed on this computer.";
constexpr const char* kHQMissingDetail =
    "Install Marlwick HQ to open it from here. Marlwick Studio works without it.";
constexpr const char* kNoFileManager = "No file manager could open the exported websites.";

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
  platform::MenuBar bar{{}, "Window"};
  for (const auto& table : kMenuBar) {
    platform::Menu menu{table.title, {}};
    for (const Command& command : table.commands) {
      if (!command.title) {
        menu.items.push_back(platform::MenuItem{.separator = true});
        continue;
      }
      menu.items.push_back(platform::MenuItem{
          .title = command.title,
          .action = command.selector,
          .key = command.key,
          .targetsController = command.run != nullptr,
          .state = command.state ? command.state(*this) : std::nullopt});
    }
    bar.menus.push_back(std::move(menu));
  }
  platform_.application.setMainMenu(bar, *this);
}

void AppDelegate::performMenuAction(const std::string& action, MenuItemHandle& item) {
  for (const auto& table : kMenuBar)
    for (const Command& command : table.commands)
      if (command.run && action == command.selector) {
        command.run(*this, item);
        return;
      }
}

void AppDelegate::reloadWeb() {
  // While the Studio is away, or a page of ours says what it answered, Reload is "try now":
  // reloading our own page would only show it again.
  if (reconnect_.reconnecting() || reconnect_.showsServerAnswer()) {
    reconnect_.tryNow();
    return;
  }
  mainView_.reloadFromOrigin();
}

void AppDelegate::restartService() {
  service_.restartService(lifetime_.guard([this] {
    // A Studio page is reloaded; one of our own pages (the service-failure message, the
    // reconnecting page) gives way to the Studio, as when the server was first chosen.
    if (mainView_.showsServerInUse())
      mainView_.reload();
    else
      connection_.use(connection_.server().host);
  }));
}

void AppDelegate::openHQ() {
  // Applications are launched through their desktop entry here; when HQ has none, the user
  // is told rather than left wondering why nothing happened.
  if (platform_.workspace.launchApplication(values_.HQ_DESKTOP_ENTRY)) return;
  platform_.alerts.runModal({.messageText = kHQMissing, .informativeText = kHQMissingDetail});
}

void AppDelegate::openExports() {
  const std::string path =
      standardize(service_.studioDir() + "/../HQ Output/websites", platform_.environment.homeDirectory());
  files::createDirectories(path);
  if (!platform_.workspace.openURL(fileUrl(path)))
    platform_.alerts.runModal({.messageText = kNoFileManager, .informativeText = "They are in " + path + "."});
}

void AppDelegate::showAbout() {
  platform_.application.showAboutPanel({"Marlwick Studio", kCredits});
  platform_.application.activateIgnoringOtherApps();
}

}  // namespace mw
