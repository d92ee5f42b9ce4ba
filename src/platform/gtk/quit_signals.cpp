#include "platform/gtk/quit_signals.h"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <signal.h>

#include <utility>

namespace mw::gtk {

namespace {

// Answers every modal dialog that is up as if the user had closed it, so the nested loop
// that runs it returns and the application's own loop can end.
void closeModalDialogs() {
  GList* toplevels = gtk_window_list_toplevels();
  // The list holds no references; answering a dialog may let its owner destroy it.
  for (GList* w = toplevels; w; w = w->next) g_object_ref(w->data);
  for (GList* w = toplevels; w; w = w->next) {
    GtkWindow* window = GTK_WINDOW(w->data);
    if (GTK_IS_DIALOG(window) && gtk_window_get_modal(window) &&
        gtk_widget_get_visible(GTK_WIDGET(window)))
      gtk_dialog_response(GTK_DIALOG(window), GTK_RESPONSE_DELETE_EVENT);
  }
  g_list_free_full(toplevels, g_object_unref);
}

}  // namespace

const std::vector<int>& QuitSignals::signals() {
  static const std::vector<int> handled = {SIGTERM, SIGINT, SIGHUP};
  return handled;
}

QuitSignals::QuitSignals(std::function<void()> quit) : quit_(std::move(quit)) {
  for (int signal : signals()) sources_.push_back(g_unix_signal_add(signal, &received, this));
}

QuitSignals::~QuitSignals() {
  for (guint source : sources_) g_source_remove(source);
}

gboolean QuitSignals::received(gpointer self) {
  closeModalDialogs();
  static_cast<QuitSignals*>(self)->quit_();
  // Stays installed: a second request while the quit is under way changes nothing, and
  // must not end the program before it has written what is pending.
  return G_SOURCE_CONTINUE;
}

}  // namespace mw::gtk
