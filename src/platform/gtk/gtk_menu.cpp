// The menu bar, its shortcuts and the commands the menu sends down the responder chain.

#include "platform/gtk/gtk_backend.h"

namespace mw::gtk {

namespace {

std::string actionName(const std::string& selector) {
  std::string name;
  for (char c : selector)
    if (c != ':') name += c;
  return name;
}

std::string accelerator(const std::string& key) {
  if (key.empty()) return {};
  const char c = key[0];
  if (c >= 'A' && c <= 'Z')
    return std::string("<Primary><Shift>") + static_cast<char>(c - 'A' + 'a');
  return "<Primary>" + key;
}

// Menu labels read an underscore as the mark of a mnemonic; one in a title stays a character.
std::string literalLabel(const std::string& title) {
  std::string label;
  for (char c : title) label += c == '_' ? std::string("__") : std::string(1, c);
  return label;
}

// A menu bar title with its first letter as the mnemonic (Alt+E opens "Edit"), as the
// desktop's menu bars have them.
std::string withMnemonic(const std::string& title) { return "_" + literalLabel(title); }

class ActionHandle : public platform::MenuItemHandle {
 public:
  explicit ActionHandle(GSimpleAction* action) : action_(action) {}
  void setState(bool on) override { g_simple_action_set_state(action_, g_variant_new_boolean(on)); }

 private:
  GSimpleAction* action_;  // owned by the application's action map
};

struct ActionBinding {
  GtkApplicationImpl* app;
  platform::MenuTarget* target;
  std::string selector;
  bool controller;
  ActionHandle* handle;
};

void onMenuAction(GSimpleAction*, GVariant*, gpointer data) {
  auto* binding = static_cast<ActionBinding*>(data);
  // A modal dialog has the user's attention: the main window's commands wait for nothing and
  // run never, whatever reaches them meanwhile.
  if (binding->app->runningModal()) return;
  if (binding->controller)
    binding->target->performMenuAction(binding->selector, *binding->handle);
  else
    binding->app->performStandardAction(binding->selector);
}

// The editing commands, as each kind of focused widget carries them out.
struct EditingCommand {
  const char* selector;
  const char* webCommand;      // for a web view
  const char* textViewSignal;  // for a text view (nullptr: none)
};

constexpr EditingCommand kEditing[] = {
    {"undo:", WEBKIT_EDITING_COMMAND_UNDO, nullptr},
    {"redo:", WEBKIT_EDITING_COMMAND_REDO, nullptr},
    {"cut:", WEBKIT_EDITING_COMMAND_CUT, "cut-clipboard"},
    {"copy:", WEBKIT_EDITING_COMMAND_COPY, "copy-clipboard"},
    {"paste:", WEBKIT_EDITING_COMMAND_PASTE, "paste-clipboard"},
    {"selectAll:", WEBKIT_EDITING_COMMAND_SELECT_ALL, "select-all"},
};

void editFocusedWidget(GtkWidget* focus, const EditingCommand& command) {
  if (!focus) return;
  const std::string selector = command.selector;
  if (WEBKIT_IS_WEB_VIEW(focus)) {
    webkit_web_view_execute_editing_command(WEBKIT_WEB_VIEW(focus), command.webCommand);
  } else if (GTK_IS_EDITABLE(focus)) {
    // Text fields of the engine's own dialogs (a sign-in prompt, say). GTK 3 entries keep no
    // undo history, so undo and redo have nothing to act on there.
    GtkEditable* editable = GTK_EDITABLE(focus);
    if (selector == "cut:")
      gtk_editable_cut_clipboard(editable);
    else if (selector == "copy:")
      gtk_editable_copy_clipboard(editable);
    else if (selector == "paste:")
      gtk_editable_paste_clipboard(editable);
    else if (selector == "selectAll:")
      gtk_editable_select_region(editable, 0, -1);
  } else if (GTK_IS_TEXT_VIEW(focus) && command.textViewSignal) {
    if (selector == "selectAll:")
      g_signal_emit_by_name(focus, command.textViewSignal, TRUE);
    else
      g_signal_emit_by_name(focus, command.textViewSignal);
  }
}

}  // namespace

void GtkApplicationImpl::setMainMenu(const platform::MenuBar& bar, platform::MenuTarget& target) {
  menuTarget_ = &target;
  g_autoptr(GMenu) model = g_menu_new();
  for (std::size_t m = 0; m < bar.menus.size(); ++m) {
    const auto& menu = bar.menus[m];
    g_autoptr(GMenu) submenu = g_menu_new();
    g_autoptr(GMenu) section = g_menu_new();
    for (const auto& item : menu.items) {
      if (item.separator) {
        g_menu_append_section(submenu, nullptr, G_MENU_MODEL(section));
        g_clear_object(&section);
        section = g_menu_new();
        continue;
      }
      const std::string name = actionName(item.action);
      GSimpleAction* action = item.state
                                  ? g_simple_action_new_stateful(name.c_str(), nullptr,
                                                                 g_variant_new_boolean(*item.state))
                                  : g_simple_action_new(name.c_str(), nullptr);
      auto handle = std::make_unique<ActionHandle>(action);
      auto* binding =
          new ActionBinding{this, &target, item.action, item.targetsController, handle.get()};
      menuHandles_.push_back(std::move(handle));
      g_signal_connect_data(
          action, "activate", G_CALLBACK(onMenuAction), binding,
          [](gpointer data, GClosure*) { delete static_cast<ActionBinding*>(data); },
          GConnectFlags(0));
      g_action_map_add_action(G_ACTION_MAP(app_.get()), G_ACTION(action));
      g_object_unref(action);
      const std::string detailed = "app." + name;
      g_menu_append(section, literalLabel(item.title).c_str(), detailed.c_str());
      // The shortcut shows in the menu and works in the program's windows, after the focused
      // widget has had the key (see handleKeyPressFocusFirst).
      if (auto accel = accelerator(item.key); !accel.empty()) {
        const char* accels[] = {accel.c_str(), nullptr};
        gtk_application_set_accels_for_action(app_.get(), detailed.c_str(), accels);
      }
    }
    g_menu_append_section(submenu, nullptr, G_MENU_MODEL(section));
    // The application menu has no title of its own: it carries the program's name.
    const std::string title = m == 0 ? std::string(kApplicationName) : menu.title;
    g_menu_append_submenu(model, withMnemonic(title).c_str(), G_MENU_MODEL(submenu));
  }
  gtk_application_set_menubar(app_.get(), G_MENU_MODEL(model));
}

void GtkApplicationImpl::performStandardAction(const std::string& action) {
  for (const auto& command : kEditing) {
    if (action == command.selector) {
      // The editing commands act on whatever has the keyboard focus in the program's active
      // window: a text field of the page, or a field of a dialog the engine shows.
      // With the focus nowhere, the main view is the one they are meant for.
      GtkWindow* window = activeOwnWindow();
      if (!window) window = mainWindow();
      GtkWidget* focus = window ? gtk_window_get_focus(window) : nullptr;
      if (!focus) focus = GTK_WIDGET(mainWebView());
      editFocusedWidget(focus, command);
      return;
    }
  }
  if (action == "terminate:") {
    terminate();
  } else if (action == "hide:" || action == "performMiniaturize:") {
    if (GtkWindow* window = mainWindow()) gtk_window_iconify(window);
  } else if (action == "performClose:") {
    if (GtkWindow* window = mainWindow()) gtk_window_close(window);
  }
}

gboolean handleKeyPressFocusFirst(GtkWidget* widget, GdkEventKey* event, gpointer) {
  // As in a browser, the focused widget has the key before the window's shortcuts: a page
  // that handles Ctrl+Z itself gets it, and only a key it leaves alone runs the menu item.
  // A web view takes every key at once and asks its page; a key the page did not handle
  // comes back later, sent to this window again, and then the web view lets it pass, so the
  // shortcut runs on that second round.
  GtkWindow* window = GTK_WINDOW(widget);
  if (gtk_window_propagate_key_event(window, event)) return TRUE;
  if (gtk_window_activate_key(window, event)) return TRUE;
  // Last, the window's own key bindings (moving the focus with Tab, say), as GtkWindow's own
  // handler would run them; it must not run after this, or the key would go round twice.
  gtk_bindings_activate_event(G_OBJECT(window), event);
  return TRUE;
}

}  // namespace mw::gtk
