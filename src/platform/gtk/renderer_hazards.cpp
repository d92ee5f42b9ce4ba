#include "platform/gtk/renderer_hazards.h"

#include <glib.h>

#include <cstdio>
#include <cstdlib>

namespace mw::gtk {

namespace {

// The engine's own switches for how it renders. A user who set any of them has chosen, and
// that choice stands.
constexpr const char* kRendererVariables[] = {
    "WEBKIT_DISABLE_DMABUF_RENDERER",   "WEBKIT_DISABLE_COMPOSITING_MODE",
    "WEBKIT_FORCE_COMPOSITING_MODE",    "WEBKIT_DMABUF_RENDERER_FORCE_SHM",
    "WEBKIT_SKIA_ENABLE_CPU_RENDERING",
};

// Present whenever NVIDIA's proprietary kernel module is loaded.
constexpr const char* kNvidiaDriverFiles[] = {"/proc/driver/nvidia/version",
                                              "/sys/module/nvidia/version"};

}  // namespace

std::optional<std::pair<std::string, std::string>> dmabufRendererOverride(
    const RendererHazardProbe& probe) {
  for (const char* name : kRendererVariables)
    if (probe.environment(name)) return std::nullopt;
  for (const char* file : kNvidiaDriverFiles)
    if (probe.fileExists(file)) return std::make_pair(std::string(kRendererVariables[0]), "1");
  return std::nullopt;
}

void avoidRendererHazards() {
  const RendererHazardProbe probe{[](const std::string& name) -> std::optional<std::string> {
                                    const char* value = std::getenv(name.c_str());
                                    if (!value) return std::nullopt;
                                    return std::string(value);
                                  },
                                  [](const std::string& path) {
                                    return g_file_test(path.c_str(), G_FILE_TEST_EXISTS) != FALSE;
                                  }};
  auto setting = dmabufRendererOverride(probe);
  if (!setting) return;
  g_setenv(setting->first.c_str(), setting->second.c_str(), TRUE);
  std::fprintf(stderr,
               "marlwick-studio: NVIDIA driver found, so the web engine's DMA-BUF renderer is "
               "off (set %s=0 to keep it on)\n",
               setting->first.c_str());
}

}  // namespace mw::gtk
