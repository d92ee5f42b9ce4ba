#pragma once

#include <string>

namespace mw::platform {

// Hands URLs to the desktop: web pages to the default browser, folders to the file manager,
// applications to be launched.
class Workspace {
 public:
  virtual ~Workspace() = default;
  virtual bool openURL(const std::string& url) = 0;
  // Launches (or brings forward) the application installed under this desktop entry name,
  // such as "app.marlwick.hq.desktop"; false when no such application is installed.
  virtual bool launchApplication(const std::string& desktopEntry) = 0;
};

}  // namespace mw::platform
