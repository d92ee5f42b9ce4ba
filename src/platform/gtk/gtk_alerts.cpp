#include "platform/gtk/gtk_backend.h"

namespace mw::gtk {

int GtkAlerts::runModal(const platform::AlertSpec& alert) {
  GtkWidget* dialog = gtk_message_dialog_new(app_.mainWindow(), GTK_DIALOG_MODAL, GTK_MESSAGE_OTHER,
                                             GTK_BUTTONS_NONE, "%s", alert.messageText.c_str());
  if (!alert.informativeText.empty())
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s",
                                             alert.informativeText.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), kApplicationName);
  if (alert.buttons.empty()) {
    gtk_dialog_add_button(GTK_DIALOG(dialog), "OK", platform::firstButtonReturn);
  } else {
    for (std::size_t i = 0; i < alert.buttons.size(); ++i)
      gtk_dialog_add_button(GTK_DIALOG(dialog), alert.buttons[i].c_str(),
                            platform::firstButtonReturn + static_cast<int>(i));
  }
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), platform::firstButtonReturn);
  // The dialog stands on the main window (it counts as the program's while it has the focus)
  // but carries none of the application's shortcuts: while it is up they do nothing.
  const int response = app_.runModal([&] { return gtk_dialog_run(GTK_DIALOG(dialog)); });
  gtk_widget_destroy(dialog);
  // Closing the dialog without a button answers as none of them.
  return response >= platform::firstButtonReturn ? response : 0;
}

}  // namespace mw::gtk
