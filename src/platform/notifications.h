#pragma once

#include <optional>
#include <string>

namespace mw::platform {

struct Notification {
  std::string identifier;
  std::string title;
  std::string body;
  bool defaultSound = true;

  bool operator==(const Notification&) const = default;
};

class Notifications {
 public:
  virtual ~Notifications() = default;
  // Delivered at once; failures are not reported back.
  virtual void add(const Notification& notification) = 0;
};

// The launcher badge.
class DockTile {
 public:
  virtual ~DockTile() = default;
  // No label removes the badge.
  virtual void setBadgeLabel(const std::optional<std::string>& label) = 0;
};

}  // namespace mw::platform
