#include "platform/gtk/web_sandbox.h"

#include <glib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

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

// The user's wish to go without the sandbox: the engine treats any value but "0" as one.
bool sandboxSwitchedOff() {
  const auto escape = environmentValue(kSandboxEscapeVariable);
  return escape && *escape != "0";
}

}  // namespace

std::optional<std::string> sandboxObstacle() { return SandboxTrial(true).obstacle(); }

SandboxTrial::SandboxTrial(bool evenWhenSwitchedOff) {
  for (const char* tool : {kBubblewrap, kDbusProxy})
    if (access(tool, X_OK) != 0) {
      obstacle_ = std::string(tool) + " is not installed";
      return;
    }
  if (!evenWhenSwitchedOff && sandboxSwitchedOff()) return;
  const std::vector<std::string> command = trialSandbox();
  std::vector<gchar*> argv;
  for (const auto& word : command) argv.push_back(const_cast<gchar*>(word.c_str()));
  argv.push_back(nullptr);
  g_autoptr(GError) error = nullptr;
  if (!g_spawn_async_with_pipes(
          nullptr, argv.data(), nullptr,
          static_cast<GSpawnFlags>(G_SPAWN_DO_NOT_REAP_CHILD | G_SPAWN_STDOUT_TO_DEV_NULL), nullptr,
          nullptr, &child_, nullptr, nullptr, &errors_, &error))
    obstacle_ = "bubblewrap cannot start: " + std::string(error->message);
}

SandboxTrial::~SandboxTrial() { finish(); }

void SandboxTrial::finish() {
  if (!child_) return;
  // What the trial wrote on standard error, to its end: the pipe closes when it has ended.
  std::string text;
  char buffer[512];
  for (;;) {
    const ssize_t n = read(errors_, buffer, sizeof buffer);
    if (n > 0) {
      if (text.size() < 4096) text.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  close(std::exchange(errors_, -1));
  int status = 0;
  while (waitpid(child_, &status, 0) < 0 && errno == EINTR) {
  }
  g_spawn_close_pid(std::exchange(child_, 0));
  if (g_spawn_check_wait_status(status, nullptr)) return;
  // Its first line, or how it ended.
  text = text.substr(0, text.find('\n'));
  obstacle_ = "bubblewrap cannot start: " +
              (text.empty() ? "it ended with status " + std::to_string(status) : text);
}

std::optional<std::string> SandboxTrial::obstacle() {
  finish();
  return obstacle_;
}

void enableSandbox(WebKitWebContext* context, const std::vector<std::filesystem::path>& readOnly,
                   SandboxTrial& trial) {
  if (sandboxSwitchedOff()) {
    std::fprintf(stderr,
                 "marlwick-studio: web pages run without the web engine's sandbox, because %s "
                 "is set\n",
                 kSandboxEscapeVariable);
  } else if (const auto obstacle = trial.obstacle()) {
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
  // The engine hands its web processes the compositor's socket by its name in the runtime
  // folder. WAYLAND_DISPLAY may also name it by its full path, which the engine does not
  // follow: the web processes could not reach the display, and the first page would end the
  // program. That socket is added as it is named (connecting needs no write access).
  if (const char* display = g_getenv("WAYLAND_DISPLAY"); display && display[0] == '/')
    webkit_web_context_add_path_to_sandbox(context, display, TRUE);
}

}  // namespace mw::gtk
