#pragma once

#include <glib.h>

#include <functional>
#include <vector>

namespace mw::gtk {

// Turns the requests to end the program that come as signals (SIGTERM from the session or a
// service manager, SIGINT from a terminal's Ctrl+C, SIGHUP when the terminal goes) into the
// program's own quit, so they end it as the Quit command does and what is pending is written.
//
// The signals arrive through GLib's Unix signal sources, as ordinary events on the main loop:
// no code runs inside an asynchronous signal handler. A modal dialog that is up when a
// signal comes is answered as if it had been closed, since its loop would otherwise hold the
// quit back until someone clicked it. The signals are handled while the object lives (the
// application's run); afterwards they have their default effect again.
class QuitSignals {
 public:
  explicit QuitSignals(std::function<void()> quit);
  ~QuitSignals();
  QuitSignals(const QuitSignals&) = delete;
  QuitSignals& operator=(const QuitSignals&) = delete;

  // The signals handled.
  static const std::vector<int>& signals();

 private:
  static gboolean received(gpointer self);

  std::function<void()> quit_;
  std::vector<guint> sources_;
};

}  // namespace mw::gtk
