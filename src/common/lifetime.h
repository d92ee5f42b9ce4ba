#pragma once

#include <memory>
#include <utility>

namespace mw {

// Ties callbacks to the life of their owner. An object holds one Lifetime as a member; each
// callback that may run after the object has gone (a timer, a completion, an engine signal)
// is wrapped with guard(), and then does nothing once the object, and with it the token, is
// gone. Guarded callbacks are checked and run on the main thread, where owners are destroyed,
// so the check cannot race with the destruction.
class Lifetime {
 public:
  Lifetime() = default;
  // A copy is a new owner with a token of its own: callbacks stay with the object they were
  // made for.
  Lifetime(const Lifetime&) : Lifetime() {}
  Lifetime& operator=(const Lifetime&) { return *this; }

  template <class F>
  auto guard(F f) const {
    return [token = std::weak_ptr<const char>(token_), f = std::move(f)](auto&&... args) mutable {
      if (!token.expired()) f(std::forward<decltype(args)>(args)...);
    };
  }

  // Whether a token taken now is still alive later; for callbacks that must drop state of
  // their own when the owner has gone.
  std::weak_ptr<const char> token() const { return token_; }

 private:
  std::shared_ptr<const char> token_ = std::make_shared<const char>('\0');
};

}  // namespace mw
