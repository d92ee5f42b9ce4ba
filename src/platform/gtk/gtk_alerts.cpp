#include <optional>
#include <string>
#include <vector>

#include "platform/gtk/gtk_backend.h"

namespace mw::gtk {

namespace {

// The title of the button that cancels, as the desktops and the other platform's alerts both
// recognise it: Escape and closing the dialog answer with it.
constexpr char kCancel[] = "Cancel";

// Message dialogs are never narrower than this, so their title is never cut short and a
// one-word message does not stand in a sliver of a window.
constexpr int kMinimumWidth = 400;

}  // namespace

int GtkAlerts::runModal(const platform::AlertSpec& alert) {
  const std::vector<std::string> titles =
      alert.buttons.empty() ? std::vector<std::string>{"OK"} : alert.buttons;
  const int count = static_cast<int>(titles.size());
  std::optional<int> cancel;
  for (int i = 0; i < count && !cancel; ++i)
    if (titles[i] == kCancel) cancel = i;
  std::optional<int> destructive;
  if (alert.destructiveButton && *alert.destructiveButton < titles.size())
    destructive = static_cast<int>(*alert.destructiveButton);

  GtkWindow* parent = app_.mainWindow();
  GtkWidget* dialog = gtk_message_dialog_new(
      parent, GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT), GTK_MESSAGE_OTHER,
      GTK_BUTTONS_NONE, "%s", alert.messageText.c_str());
  if (!alert.informativeText.empty())
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s",
                                             alert.informativeText.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), kApplicationName);
  gtk_window_set_position(GTK_WINDOW(dialog),
                          parent ? GTK_WIN_POS_CENTER_ON_PARENT : GTK_WIN_POS_CENTER);
  gtk_widget_set_size_request(dialog, kMinimumWidth, -1);
  // Room around the texts, as the desktop's own message dialogs have.
  GtkWidget* message = gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(dialog));
  gtk_widget_set_margin_top(message, 12);
  gtk_widget_set_margin_bottom(message, 12);
  gtk_widget_set_margin_start(message, 12);
  gtk_widget_set_margin_end(message, 12);

  // The buttons stand right to left in the alert's order: the first (the affirmative one)
  // rightmost, "Cancel" to its left, as GNOME lays them out and the other platform's alerts
  // do too. Each answers with its place in the alert, the first one firstButtonReturn.
  for (int i = count - 1; i >= 0; --i) {
    GtkWidget* button = gtk_dialog_add_button(GTK_DIALOG(dialog), titles[i].c_str(),
                                              platform::firstButtonReturn + i);
    GtkStyleContext* style = gtk_widget_get_style_context(button);
    if (destructive == i)
      gtk_style_context_add_class(style, "destructive-action");
    else if (i == 0 && count > 1 && !destructive)
      gtk_style_context_add_class(style, "suggested-action");
  }
  // Return presses the first button, unless that would destroy something and the user can
  // cancel instead.
  const int byDefault = destructive == 0 && cancel ? *cancel : 0;
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), platform::firstButtonReturn + byDefault);

  // The dialog stands on the main window (it counts as the program's while it has the focus)
  // but carries none of the application's shortcuts: while it is up they do nothing.
  const int response = app_.runModal([&] { return gtk_dialog_run(GTK_DIALOG(dialog)); });
  gtk_widget_destroy(dialog);
  if (response >= platform::firstButtonReturn && response < platform::firstButtonReturn + count)
    return response;
  // Escape, or closing the dialog: "Cancel" where there is one, else none of the buttons.
  return cancel ? platform::firstButtonReturn + *cancel : 0;
}

}  // namespace mw::gtk
