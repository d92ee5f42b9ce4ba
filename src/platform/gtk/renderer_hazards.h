#pragma once

// Known faults of the web engine on some machines, avoided before the engine starts.

#include <functional>
#include <optional>
#include <string>

namespace mw::gtk {

struct RendererHazardProbe {
  // The value of an environment variable, or nothing when it is not set.
  std::function<std::optional<std::string>(const std::string&)> environment;
  std::function<bool(const std::string&)> fileExists;
};

// With NVIDIA's proprietary driver, WebKitGTK's DMA-BUF renderer often shows nothing but a
// blank window. Returns the environment variable to set (name and value) when the renderer
// should be turned off: such a driver is present and the user has not chosen a renderer
// through the engine's own variables.
std::optional<std::pair<std::string, std::string>> dmabufRendererOverride(
    const RendererHazardProbe& probe);

// Applies the override to this process's environment and says so in one line on standard
// error. Must run before the web engine starts its first process.
void avoidRendererHazards();

}  // namespace mw::gtk
