// How the web engine is told to render on a given machine, before it starts.

#include "platform/gtk/renderer_hazards.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "desktop_support.h"
#include "program_harness.h"

namespace mw::gtk {
namespace {

// Each case fakes one machine through three inputs: the environment, which files exist, and the
// names in /dev/dri. The overrides it should get are written as "variable=value", in the order
// expected. As the cases show, a WEBKIT_ variable that sets how the engine renders makes the list
// empty, while an unrelated one such as the inspector server does not.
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
  // Overrides combine. With an NVIDIA driver and only "card0", so no render node, the machine gets
  // dmabufOff and then cpuPainting, in that order.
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
    // The probe answers only from the case. A variable missing from the map is nullopt, a path
    // exists only if it is in the set, and only "/dev/dri" lists any names; every other directory
    // is empty.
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
    // Each override must carry a non-empty reason along with its variable and value.
    for (const RendererOverride& o : rendererOverrides(probe)) {
      got.push_back(o.variable + "=" + o.value);
      EXPECT_FALSE(o.reason.empty());
    }
    // Comparing vectors checks the order and the count as well as the members.
    EXPECT_EQ(got, c.expected);
  }
}

// How often `text` holds `part`.
int occurrences(const std::string& text, const std::string& part) {
  int count = 0;
  // The search restarts one character after each match, so overlapping matches count: "aa" occurs
  // twice in "aaa".
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

// A failed call leaves the reply null, so `owned` stays FALSE and the name reads as unowned.
bool nameHasOwner(GDBusConnection* bus, const char* name) {
  g_autoptr(GVariant) reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
      g_variant_new("(s)", name), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
      nullptr);
  gboolean owned = FALSE;
  if (reply) g_variant_get(reply, "(b)", &owned);
  return owned;
}

// The built program, started twice: the running instance says once how the engine renders
// here, and the second launch, which only raises the window and exits, says nothing.
TEST(RendererHazards, OnlyTheRunningInstanceSaysHowTheEngineRenders) {
  using namespace std::chrono_literals;
  // The count comes from this very machine, so the expected number of log lines may be zero here
  // and larger elsewhere.
  const auto overrides = rendererOverrides(machineProbe());
  // The part every such line ends with, whichever override it tells of.
  const std::string line = "to choose otherwise)\n";
  test::resetProgramState();
  test::turnTheIntroOff();
  g_autoptr(GDBusConnection) bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  ASSERT_NE(bus, nullptr);

  // The test waits until the first instance owns the program's bus name, so the second launch
  // finds a running instance.
  test::ChildProgram first;
  ASSERT_TRUE(first.running());
  const std::filesystem::path firstLog = test::desktopHome() / "program.log";
  ASSERT_TRUE(test::spinUntil([&] { return nameHasOwner(bus, "app.marlwick.studio"); }, 30s))
      << test::readFile(firstLog).value_or("");
  // The running instance writes exactly one line per override to its log.
  EXPECT_TRUE(test::spinUntil([&] {
    return occurrences(test::readFile(firstLog).value_or(""), line) ==
           static_cast<int>(overrides.size());
  })) << test::readFile(firstLog).value_or("");

  const std::string exe = test::builtProgram("bin/marlwick-studio").string();
  const gchar* argv[] = {exe.c_str(), nullptr};
  // Both pipes are captured so the second launch's stderr can be searched.
  g_autoptr(GSubprocess) second =
      g_subprocess_newv(argv,
                        static_cast<GSubprocessFlags>(G_SUBPROCESS_FLAGS_STDOUT_PIPE |
                                                      G_SUBPROCESS_FLAGS_STDERR_PIPE),
                        nullptr);
  ASSERT_NE(second, nullptr);
  struct Output {
    bool done = false;
    std::string out, err;
  } output;
  // The unary plus turns the captureless lambda into a plain function pointer for GLib's callback.
  // The outputs arrive through `output`, which signals `done` last.
  g_subprocess_communicate_utf8_async(
      second, nullptr, nullptr,
      +[](GObject* source, GAsyncResult* result, gpointer data) {
        auto* output = static_cast<Output*>(data);
        g_autofree gchar* out = nullptr;
        g_autofree gchar* err = nullptr;
        g_subprocess_communicate_utf8_finish(G_SUBPROCESS(source), result, &out, &err, nullptr);
        output->out = out ? out : "";
        output->err = err ? err : "";
        output->done = true;
      },
      &output);
  ASSERT_TRUE(test::spinUntil([&] { return output.done; }, 30s));
  // GLib clears the identifier once the child has been reaped, and only then are the exit checks
  // below meaningful.
  ASSERT_TRUE(test::spinUntil([&] { return !g_subprocess_get_identifier(second); }));
  EXPECT_TRUE(g_subprocess_get_if_exited(second) && g_subprocess_get_exit_status(second) == 0);
  EXPECT_EQ(occurrences(output.err, line), 0) << output.err;

  // The running instance took the second launch over and said nothing more.
  EXPECT_TRUE(first.alive());
  // The count in the first instance's log is unchanged, so taking over the second launch printed
  // nothing more.
  EXPECT_EQ(occurrences(test::readFile(firstLog).value_or(""), line),
            static_cast<int>(overrides.size()))
      << test::readFile(firstLog).value_or("");
}

}  // namespace
}  // namespace mw::gtk
