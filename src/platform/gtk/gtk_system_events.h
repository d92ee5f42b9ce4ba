#pragma once

#include <gio/gio.h>

#include <functional>
#include <memory>

#include "platform/gtk/bus_connection.h"

namespace mw::gtk {

// Tells when the computer wakes from sleep (logind's PrepareForSleep going false on the
// system bus) and when a network becomes available after none was (GIO's network monitor).
// Either source may be missing (no system bus, no logind): that event then never comes.
class SystemEvents {
 public:
  SystemEvents(std::function<void()> woke, std::function<void()> networkAvailable);
  ~SystemEvents();
  SystemEvents(const SystemEvents&) = delete;
  SystemEvents& operator=(const SystemEvents&) = delete;

 private:
  struct State;
  std::shared_ptr<State> state_;
  BusConnection systemBus_{G_BUS_TYPE_SYSTEM};
};

}  // namespace mw::gtk
