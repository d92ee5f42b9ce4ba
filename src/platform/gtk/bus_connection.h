#pragma once

#include <gio/gio.h>

#include <functional>
#include <memory>

namespace mw::gtk {

// A connection to the session or the system bus, asked for once without blocking the main
// loop. Work handed over before the connection exists waits for it, in order; when there is
// no such bus the work is dropped and the next request asks again. A connection that closes
// is asked for again by the next request. Everything runs on the main thread.
class BusConnection {
 public:
  explicit BusConnection(GBusType type);
  ~BusConnection();
  BusConnection(const BusConnection&) = delete;
  BusConnection& operator=(const BusConnection&) = delete;

  void run(std::function<void(GDBusConnection*)> work);

 private:
  struct State;
  // Shared with the pending connection request, which may finish after this object is gone.
  std::shared_ptr<State> state_;
};

}  // namespace mw::gtk
