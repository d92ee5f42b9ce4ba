#pragma once

#include <functional>
#include <memory>

#include "platform/gtk/bus_connection.h"
#include "platform/notifications.h"

namespace mw::gtk {

// Desktop notifications through org.freedesktop.Notifications. Each one is posted as a new
// notification; whether a notification server shows it is not reported back. The body is
// escaped for a server that reads markup in it, so every server shows the same text; clicking
// one of the program's notifications calls the activation handler.
class DbusNotifications : public platform::Notifications {
 public:
  DbusNotifications();
  ~DbusNotifications() override;
  DbusNotifications(const DbusNotifications&) = delete;
  DbusNotifications& operator=(const DbusNotifications&) = delete;

  void add(const platform::Notification& notification) override;
  // Called on the main thread when the user clicks one of the notifications posted here.
  void setActivationHandler(std::function<void()> handler);

 private:
  struct State;
  void listen(GDBusConnection* connection);

  std::shared_ptr<State> state_;  // weakly shared with the bus calls and the signal handler
  BusConnection bus_{G_BUS_TYPE_SESSION};
};

}  // namespace mw::gtk
