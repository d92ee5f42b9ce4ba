// Which machines get the web engine's DMA-BUF renderer turned off before it starts.

#include "platform/gtk/renderer_hazards.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

namespace mw::gtk {
namespace {

TEST(RendererHazards, TheDmabufRendererIsOffOnlyWithNvidiasDriverAndNoChoiceOfTheUsers) {
  using Override = std::optional<std::pair<std::string, std::string>>;
  const Override off = std::make_pair(std::string("WEBKIT_DISABLE_DMABUF_RENDERER"), "1");
  struct Case {
    const char* name;
    std::map<std::string, std::string> environment;
    std::set<std::string> files;
    Override expected;
  };
  const std::vector<Case> cases = {
      {"no NVIDIA driver", {}, {}, std::nullopt},
      {"NVIDIA driver", {}, {"/proc/driver/nvidia/version"}, off},
      {"NVIDIA module seen in sysfs", {}, {"/sys/module/nvidia/version"}, off},
      {"user keeps the renderer on",
       {{"WEBKIT_DISABLE_DMABUF_RENDERER", "0"}},
       {"/proc/driver/nvidia/version"},
       std::nullopt},
      {"user turned compositing off",
       {{"WEBKIT_DISABLE_COMPOSITING_MODE", "1"}},
       {"/proc/driver/nvidia/version"},
       std::nullopt},
      {"user forces compositing",
       {{"WEBKIT_FORCE_COMPOSITING_MODE", "1"}},
       {"/proc/driver/nvidia/version"},
       std::nullopt},
      {"an unrelated engine variable",
       {{"WEBKIT_INSPECTOR_SERVER", "127.0.0.1:9222"}},
       {"/proc/driver/nvidia/version"},
       off},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RendererHazardProbe probe{[&](const std::string& name) -> std::optional<std::string> {
                                auto it = c.environment.find(name);
                                if (it == c.environment.end()) return std::nullopt;
                                return it->second;
                              },
                              [&](const std::string& path) { return c.files.count(path) > 0; }};
    EXPECT_EQ(dmabufRendererOverride(probe), c.expected);
  }
}

}  // namespace
}  // namespace mw::gtk
