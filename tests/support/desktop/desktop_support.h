#pragma once

// Helpers for tests that run the real GTK front end: a private home for the process, waiting
// on the GLib main loop, and reading state back from the real web views.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace mw::test {

// The temporary home every desktop test process runs in (HOME and the XDG folders point
// into it). Set up before main, so GLib reads these folders the first time it is asked.
const std::filesystem::path& desktopHome();

// Spins the default main context until `done` holds or `timeout` passes; returns `done()`.
bool spinUntil(const std::function<bool()>& done,
               std::chrono::milliseconds timeout = std::chrono::seconds(20));
void spinFor(std::chrono::milliseconds duration);

// Every WebKitWebView inside `root`, in widget order (the main view first).
std::vector<WebKitWebView*> webViewsIn(GtkWidget* root);

// Every widget of `type` inside `root` (itself included), in widget order, also those a
// widget keeps to itself: a window's title bar, the web view's dialogs.
std::vector<GtkWidget*> widgetsOfType(GtkWidget* root, GType type);

// Runs `script` in the view and returns the result as JSON text, or nothing on error.
std::optional<std::string> evaluate(WebKitWebView* view, const std::string& script);

// Makes a recording program the desktop's handler for http and https URLs, in the test's own
// XDG folders; GIO reads them the first time it is asked, so this runs before the program.
// Each URL handed to the desktop is then a line of the file it returns.
std::filesystem::path registerRecordingUrlHandler();

// The path of a built program in the build tree.
std::filesystem::path builtProgram(const std::string& relative);

}  // namespace mw::test
