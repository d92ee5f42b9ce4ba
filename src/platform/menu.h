#pragma once

#include <optional>
#include <string>
#include <vector>

namespace mw::platform {

// A menu item as the program describes it. `key` is a single character used with the
// primary modifier (Command on a Mac, Ctrl here); an upper-case letter adds Shift.
struct MenuItem {
  bool separator = false;
  std::string title;
  std::string action;        // selector name, such as "reloadWeb" or "copy:"
  std::string key;           // empty for none
  bool targetsController = false;  // false: the action travels the responder chain
  std::optional<bool> state;       // check mark, for the items that carry one

  bool operator==(const MenuItem&) const = default;
};

struct Menu {
  std::string title;
  std::vector<MenuItem> items;

  bool operator==(const Menu&) const = default;
};

struct MenuBar {
  std::vector<Menu> menus;   // the first one is the application menu
  std::string windowsMenu;   // title of the menu that lists the windows

  bool operator==(const MenuBar&) const = default;
};

// A live menu item handed to an action, so the action can update its check mark.
class MenuItemHandle {
 public:
  virtual ~MenuItemHandle() = default;
  virtual void setState(bool on) = 0;
};

// Receives the actions of the items that target the controller.
class MenuTarget {
 public:
  virtual ~MenuTarget() = default;
  virtual void performMenuAction(const std::string& action, MenuItemHandle& item) = 0;
};

}  // namespace mw::platform
