/*
 * Decides which of the web engine's environment variables to set from a probe of the machine,
 * applies them to this process, and arranges for them to be reported. rendererOverrides depends
 * only on the probe it is given, so a made-up probe can drive it. machineProbe binds the probe to
 * getenv and the real file system. avoidRendererHazards runs the two together and writes the
 * result with g_setenv. Its returned list then goes to reportRendererOverridesAtStartup, which
 * keeps its own copy until the application's startup signal prints it.
 */
#include "platform/gtk/renderer_hazards.h"

#include <glib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <utility>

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

constexpr const char* kDriFolder = "/dev/dri";
constexpr const char* kRenderNodePrefix = "renderD";

std::optional<std::string> environmentValue(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (!value) return std::nullopt;
  return std::string(value);
}

bool fileExists(const std::string& path) {
  return g_file_test(path.c_str(), G_FILE_TEST_EXISTS) != FALSE;
}

std::vector<std::string> folderEntries(const std::string& path) {
  std::vector<std::string> names;
  if (GDir* dir = g_dir_open(path.c_str(), 0, nullptr)) {
    while (const gchar* name = g_dir_read_name(dir)) names.emplace_back(name);
    g_dir_close(dir);
  }
  return names;
}

}  // namespace

std::vector<RendererOverride> rendererOverrides(const RendererHazardProbe& probe) {
  std::vector<RendererOverride> overrides;
  for (const char* name : kRendererVariables)
    if (probe.environment(name)) return overrides;
  if (std::any_of(std::begin(kNvidiaDriverFiles), std::end(kNvidiaDriverFiles),
                  [&](const char* file) { return probe.fileExists(file); })) {
    overrides.push_back({"WEBKIT_DISABLE_DMABUF_RENDERER", "1",
                         "NVIDIA driver found, so the web engine's DMA-BUF renderer is off"});
  }
  // A missing or unreadable /dev/dri gives no entries, which counts as having no render node, so
  // processor painting is asked for.
  const auto nodes = probe.folderEntries(kDriFolder);
  if (std::none_of(nodes.begin(), nodes.end(),
                   [](const std::string& name) { return name.starts_with(kRenderNodePrefix); })) {
    overrides.push_back({"WEBKIT_SKIA_ENABLE_CPU_RENDERING", "1",
                         "no GPU render node in /dev/dri, so the web engine paints with the "
                         "processor"});
  }
  return overrides;
}

RendererHazardProbe machineProbe() { return {environmentValue, fileExists, folderEntries}; }

std::vector<RendererOverride> avoidRendererHazards() {
  std::vector<RendererOverride> overrides = rendererOverrides(machineProbe());
  // Both variables this can set are in kRendererVariables, and any of those being set already
  // ended rendererOverrides early, so overwriting here does not replace a value the user set.
  for (const RendererOverride& o : overrides) g_setenv(o.variable.c_str(), o.value.c_str(), TRUE);
  return overrides;
}

void reportRendererOverridesAtStartup(GApplication* application,
                                      std::vector<RendererOverride> overrides) {
  // With nothing to report, no handler is connected and nothing is allocated.
  if (overrides.empty()) return;
  // "startup" is emitted in the primary instance only, once per run.
  g_signal_connect_data(
      application, "startup", G_CALLBACK(+[](GApplication*, gpointer data) {
        // The list lives on the heap, owned by the signal connection; the destroy callback deletes
        // it when the handler is disconnected or the application is finalized.
        for (const RendererOverride& o : *static_cast<std::vector<RendererOverride>*>(data))
          std::fprintf(stderr,
                       "marlwick-studio: %s (set any of WebKit's renderer variables, such as %s, "
                       "to choose otherwise)\n",
                       o.reason.c_str(), o.variable.c_str());
      }),
      new std::vector<RendererOverride>(std::move(overrides)),
      [](gpointer data, GClosure*) { delete static_cast<std::vector<RendererOverride>*>(data); },
      GConnectFlags(0));
}

}  // namespace mw::gtk
