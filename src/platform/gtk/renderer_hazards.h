#pragma once

// How the web engine should render on this machine, settled before the engine starts.

#include <gio/gio.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace mw::gtk {

struct RendererHazardProbe {
  // The value of an environment variable, or nothing when it is not set.
  std::function<std::optional<std::string>(const std::string&)> environment;
  std::function<bool(const std::string&)> fileExists;
  // The names in a folder; empty when it is missing or cannot be read.
  std::function<std::vector<std::string>(const std::string&)> folderEntries;
};

struct RendererOverride {
  std::string variable;  // one of the engine's own environment variables
  std::string value;
  std::string reason;  // one line for standard error
  bool operator==(const RendererOverride&) const = default;
};

// The engine variables to set, in order, when the user has not chosen a renderer through
// the engine's own variables:
// - With NVIDIA's proprietary driver, WebKitGTK's DMA-BUF renderer often shows nothing but a
//   blank window, so it is turned off.
// - With no GPU render node (/dev/dri/renderD*: a virtual machine, a remote desktop, a
//   sandbox without the device), the only OpenGL there is draws with the processor. Painting
//   pages through it costs a GL drawing context per view and is slower than the engine's
//   own processor painting, so the engine is asked to paint with the processor.
std::vector<RendererOverride> rendererOverrides(const RendererHazardProbe& probe);

// This machine as the probe sees it: the process's environment and the real file system.
RendererHazardProbe machineProbe();

// Applies the overrides for this machine to this process's environment (the engine's
// processes inherit it) and returns them. Must run before the web engine starts its first
// process.
std::vector<RendererOverride> avoidRendererHazards();

// Says which overrides this run applies, one line each on standard error, once `application`
// starts as the program's running instance. A second launch, which only hands its activation
// to the running instance and exits, starts no engine and says nothing.
void reportRendererOverridesAtStartup(GApplication* application,
                                      std::vector<RendererOverride> overrides);

}  // namespace mw::gtk
