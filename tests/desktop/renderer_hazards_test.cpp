// How the web engine is told to render on a given machine, before it starts.

#include "platform/gtk/renderer_hazards.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

namespace mw::gtk {
namespace {

TEST(RendererHazards, EachMachineGetsTheRendererItCanUseUnlessTheUserChose) {
  const std::string dmabufOff = "WEBKIT_DISABLE_DMABUF_RENDERER=1";
  const std::string cpuPainting = "WEBKIT_SKIA_ENABLE_CPU_RENDERING=1";
  const std::vector<std::string> gpu = {"card0", "renderD128"};
  const std::set<std::string> nvidia = {"/proc/driver/nvidia/version"};
  struct Case {
    const char* name;
    std::map<std::string, std::string> environment;
    std::set<std::string> files;
    std::vector<std::string> dri;  // the names in /dev/dri
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"a GPU and no NVIDIA driver", {}, {}, gpu, {}},
      {"NVIDIA driver", {}, nvidia, gpu, {dmabufOff}},
      {"NVIDIA module seen in sysfs", {}, {"/sys/module/nvidia/version"}, gpu, {dmabufOff}},
      {"no /dev/dri at all", {}, {}, {}, {cpuPainting}},
      {"a display card but no render node", {}, {}, {"card0", "by-path"}, {cpuPainting}},
      {"NVIDIA driver without a render node", {}, nvidia, {"card0"}, {dmabufOff, cpuPainting}},
      {"user keeps the DMA-BUF renderer on",
       {{"WEBKIT_DISABLE_DMABUF_RENDERER", "0"}},
       nvidia,
       {},
       {}},
      {"user turned compositing off", {{"WEBKIT_DISABLE_COMPOSITING_MODE", "1"}}, nvidia, {}, {}},
      {"user forces compositing", {{"WEBKIT_FORCE_COMPOSITING_MODE", "1"}}, nvidia, gpu, {}},
      {"user chose how to paint", {{"WEBKIT_SKIA_ENABLE_CPU_RENDERING", "0"}}, {}, {}, {}},
      {"an unrelated engine variable",
       {{"WEBKIT_INSPECTOR_SERVER", "127.0.0.1:9222"}},
       nvidia,
       gpu,
       {dmabufOff}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RendererHazardProbe probe{[&](const std::string& name) -> std::optional<std::string> {
                                auto it = c.environment.find(name);
                                if (it == c.environment.end()) return std::nullopt;
                                return it->second;
                              },
                              [&](const std::string& path) { return c.files.count(path) > 0; },
                              [&](const std::string& path) {
                                return path == "/dev/dri" ? c.dri : std::vector<std::string>{};
                              }};
    std::vector<std::string> got;
    for (const RendererOverride& o : rendererOverrides(probe)) {
      got.push_back(o.variable + "=" + o.value);
      EXPECT_FALSE(o.reason.empty());
    }
    EXPECT_EQ(got, c.expected);
  }
}

}  // namespace
}  // namespace mw::gtk
