#pragma once

#include <string>
#include <vector>

namespace mw::platform {

struct AlertSpec {
  std::string messageText;
  std::string informativeText;
  std::vector<std::string> buttons;  // empty: the platform's single default button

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
