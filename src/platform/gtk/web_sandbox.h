#pragma once

// The web engine's process sandbox: the web processes run in bubblewrap, in a mount
// namespace of their own that holds the system's libraries and only the few folders the
// program's pages need, so a hostile page that takes over its process still cannot read the
// user's files (the suite login among them).

#include <webkit2/webkit2.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace mw::gtk {

// The engine's own, documented switch that runs web processes without the sandbox.
inline constexpr const char* kSandboxEscapeVariable = "WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS";

// Why the web processes cannot run in the sandbox here, in one line, or no value when they
// can. The engine starts the sandbox with fixed tools (bubblewrap, and the D-Bus proxy that
// lets the sandboxed process reach the session bus) and gives up the whole program when they
// fail, so the same kind of sandbox is tried first: new user, PID, network, IPC and UTS
// namespaces with a /proc and /dev of their own. A container without user namespaces refuses
// them, and so does the system to a process without the privilege to make them.
std::optional<std::string> sandboxObstacle();

// The same trial, started as soon as the program starts and answered when the sandbox is
// turned on: bubblewrap then runs while the toolkit starts, not while the window waits for it.
// Unless `evenWhenSwitchedOff`, nothing is started when the user has switched the sandbox off.
class SandboxTrial {
 public:
  explicit SandboxTrial(bool evenWhenSwitchedOff = false);
  ~SandboxTrial();
  SandboxTrial(const SandboxTrial&) = delete;
  SandboxTrial& operator=(const SandboxTrial&) = delete;
  // The trial's answer, as sandboxObstacle() gives it; waits for the trial when it is still
  // running. Asked once.
  std::optional<std::string> obstacle();

 private:
  void finish();
  GPid child_ = 0;
  int errors_ = -1;  // the read end of the trial's standard error
  std::optional<std::string> obstacle_;
};

// Turns the sandbox on for `context`, with `readOnly` folders (those that exist) reachable
// from inside it, read-only, going by `trial`. Must run before the context's first web view.
//
// Where the sandbox cannot start, or the user has switched it off through the engine's
// variable, the web processes run without it: the reason is said once on standard error,
// and the engine's variable is set so that it starts them unsandboxed instead of failing.
void enableSandbox(WebKitWebContext* context, const std::vector<std::filesystem::path>& readOnly,
                   SandboxTrial& trial);

}  // namespace mw::gtk
