#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace mw::platform {

struct AlertSpec {
  std::string messageText;
  std::string informativeText;
  std::vector<std::string> buttons;  // empty: the platform's single default button
  // The button whose action destroys something (stops a service, deletes): shown as such,
  // and never the one Return presses when a "Cancel" button stands beside it.
  std::optional<std::size_t> destructiveButton;

  bool operator==(const AlertSpec&) const = default;
};

// Return code of the first button; the n-th button answers firstButtonReturn + n.
inline constexpr int firstButtonReturn = 1000;

class Alerts {
 public:
  virtual ~Alerts() = default;
  // Shows the alert application-modally and returns the chosen button's code.
  virtual int runModal(const AlertSpec& alert) = 0;
};

}  // namespace mw::platform
