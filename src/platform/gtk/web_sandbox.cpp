#include "platform/gtk/web_sandbox.h"

#include <glib.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace mw::gtk {

namespace {

// The engine runs these exact files; it finds neither through PATH.
constexpr const char* kBubblewrap = "/usr/bin/bwrap";
constexpr const char* kDbusProxy = "/usr/bin/xdg-dbus-proxy";

// The namespaces and the fresh /proc and /dev the engine asks of bubblewrap for a web
// process. Mounting a /proc of its own is what a container most often refuses, even where it
// allows user namespaces.
std::vector<std::string> trialSandbox() {
  return {kBubblewrap,
          "--unshare-all",
          "--die-with-parent",
          "--ro-bind",
          "/",
          "/",
          "--proc",
          "/proc",
          "--dev",
          "/dev",
          "true"};
}

std::optional<std::string> environmentValue(const char* name) {
  const char* value = std::getenv(name);
  if (!value) return std::nullopt;
  return std::string(value);
}

// The first line of what the command wrote on standard error, or how it ended.
std::optional<std::string> runQuietly(const std::vector<std::string>& command) {
  std::vector<gchar*> argv;
  for (const auto& word : command) argv.push_back(const_cast<gchar*>(word.c_str()));
  argv.push_back(nullptr);
  g_autofree gchar* errors = nullptr;
  gint status = 0;
  g_autoptr(GError) error = nullptr;
  if (!g_spawn_sync(nullptr, argv.data(), nullptr,
                    static_cast<GSpawnFlags>(G_SPAWN_STDOUT_TO_DEV_NULL), nullptr, nullptr, nullptr,
                    &errors, &status, &error))
    return std::string(error->message);
  if (g_spawn_check_wait_status(status, nullptr)) return std::nullopt;
  std::string_view text = errors ? errors : "";
  text = text.substr(0, text.find('\n'));
  if (text.empty()) return "it ended with status " + std::to_string(status);
  return std::string(text);
}

}  // namespace

std::optional<std::string> sandboxObstacle() {
  for (const char* tool : {kBubblewrap, kDbusProxy})
    if (access(tool, X_OK) != 0) return std::string(tool) + " is not installed";
  if (auto failure = runQuietly(trialSandbox())) return "bubblewrap cannot start: " + *failure;
  return std::nullopt;
}

void enableSandbox(WebKitWebContext* context, const std::vector<std::filesystem::path>& readOnly) {
  // The engine treats any value but "0" as the user's wish to go without the sandbox.
  const auto escape = environmentValue(kSandboxEscapeVariable);
  if (escape && *escape != "0") {
    std::fprintf(stderr,
                 "marlwick-studio: web pages run without the web engine's sandbox, because %s "
                 "is set\n",
                 kSandboxEscapeVariable);
  } else if (const auto obstacle = sandboxObstacle()) {
    // Left on, the sandbox would fail to start with the first page, and the engine takes that
    // as fatal: it ends the whole program. Its own escape runs the pages as before, and the
    // user is told.
    g_setenv(kSandboxEscapeVariable, "1", TRUE);
    std::fprintf(stderr,
                 "marlwick-studio: web pages run without the web engine's sandbox, because %s "
                 "(so %s=1 is set)\n",
                 obstacle->c_str(), kSandboxEscapeVariable);
  }
  webkit_web_context_set_sandbox_enabled(context, TRUE);
  for (const auto& folder : readOnly) {
    std::error_code error;
    // A folder that is not there is left out: the engine would only ignore it with a warning.
    if (std::filesystem::is_directory(folder, error))
      webkit_web_context_add_path_to_sandbox(context, folder.c_str(), TRUE);
  }
}

}  // namespace mw::gtk
