#pragma once

#include <string>

namespace mw::platform {

// Hands URLs to the desktop: web pages to the default browser, folders to the file manager,
// applications to be launched.
class Workspace {
 public:
  virtual ~Workspace() = default;
  virtual bool openURL(const std::string& url) = 0;
};

}  // namespace mw::platform
