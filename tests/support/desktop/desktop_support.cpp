/*
 * Gives each desktop test process a private home and waits on the GLib main loop from test code.
 * desktopHome builds the home once, and a static initializer forces that before main, so HOME and
 * the XDG variables point into it before GLib first reads them; an atexit handler removes it.
 * spinUntil is the one waiting step, used by spinFor and by evaluate, which turns WebKit's
 * asynchronous script call into a blocking one. The walkers collect web views or widgets of a
 * type, and registerRecordingUrlHandler writes its files into the same home.
 */
#include "desktop_support.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <stdexcept>

namespace mw::test {

namespace {

std::filesystem::path makeDesktopHome() {
  std::string pattern = (std::filesystem::temp_directory_path() / "mw-desktop-XXXXXX").string();
  // mkdtemp fills in the XXXXXX and creates the folder; a failure throws, which during static
  // initialisation ends the process before any test runs.
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  std::filesystem::path home = pattern;
  setenv("HOME", home.c_str(), 1);
  setenv("XDG_CONFIG_HOME", (home / ".config").c_str(), 1);
  setenv("XDG_DATA_HOME", (home / ".local/share").c_str(), 1);
  setenv("XDG_CACHE_HOME", (home / ".cache").c_str(), 1);
  setenv("XDG_STATE_HOME", (home / ".local/state").c_str(), 1);
  setenv("XDG_RUNTIME_DIR", (home / ".run").c_str(), 1);
  // The launchctl stand-in runs the service under its own supervisor, never under a user
  // manager outside this home.
  setenv("MW_LAUNCHCTL_BACKEND", "supervisor", 1);
  std::filesystem::create_directories(home / ".run");
  // XDG_RUNTIME_DIR must be owned by the user with mode 0700, hence the explicit owner-only
  // permissions.
  std::filesystem::permissions(home / ".run", std::filesystem::perms::owner_all);
  // A Wayland session's socket stays named by its full path, outside this runtime folder: the
  // program must give the engine's sandboxed web processes a display named that way too.
  // The home goes with the test process.
  std::atexit([] {
    std::error_code ignored;
    std::filesystem::remove_all(desktopHome(), ignored);
  });
  return home;
}

}  // namespace

const std::filesystem::path& desktopHome() {
  static const std::filesystem::path home = makeDesktopHome();
  return home;
}

// Desktop test programs link this file: the home exists before any test or GLib call.
[[maybe_unused]] static const bool homeReady = !desktopHome().empty();

// Each pass runs one non-blocking iteration and sleeps 2 ms only when nothing is pending, so
// queued events are handled at full speed; the deadline is checked only after `done` fails, so a
// condition already true returns true even with a zero timeout.
bool spinUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    g_main_context_iteration(nullptr, FALSE);
    if (!g_main_context_pending(nullptr)) g_usleep(2000);
  }
  return true;
}

void spinFor(std::chrono::milliseconds duration) {
  // A condition that never holds makes this a wait of `duration` that keeps the main loop running.
  spinUntil([] { return false; }, duration);
}

std::vector<WebKitWebView*> webViewsIn(GtkWidget* root) {
  std::vector<WebKitWebView*> found;
  std::function<void(GtkWidget*)> walk = [&](GtkWidget* widget) {
    // The walk stops at a web view, so a view nested in another is not listed; only public
    // children are visited.
    if (WEBKIT_IS_WEB_VIEW(widget)) {
      found.push_back(WEBKIT_WEB_VIEW(widget));
      return;
    }
    if (GTK_IS_CONTAINER(widget)) {
      GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
      for (GList* c = children; c; c = c->next) walk(GTK_WIDGET(c->data));
      g_list_free(children);
    }
  };
  walk(root);
  return found;
}

std::vector<GtkWidget*> widgetsOfType(GtkWidget* root, GType type) {
  std::vector<GtkWidget*> found;
  std::function<void(GtkWidget*)> walk = [&](GtkWidget* widget) {
    if (G_TYPE_CHECK_INSTANCE_TYPE(widget, type)) found.push_back(widget);
    // Unlike webViewsIn, forall also reaches internal children, and a match's children are still
    // walked; the std::function goes by address through gpointer and outlives the synchronous
    // forall.
    if (GTK_IS_CONTAINER(widget))
      gtk_container_forall(
          GTK_CONTAINER(widget),
          +[](GtkWidget* child, gpointer walk) {
            (*static_cast<std::function<void(GtkWidget*)>*>(walk))(child);
          },
          &walk);
  };
  walk(root);
  return found;
}

std::optional<std::string> evaluate(WebKitWebView* view, const std::string& script) {
  struct Result {
    bool finished = false;
    std::optional<std::string> json;
  } result;
  webkit_web_view_evaluate_javascript(
      view, script.c_str(), -1, nullptr, nullptr, nullptr,
      +[](GObject* source, GAsyncResult* res, gpointer data) {
        auto* out = static_cast<Result*>(data);
        JSCValue* value =
            webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), res, nullptr);
        if (value) {
          g_autofree gchar* json = jsc_value_to_json(value, 0);
          if (json) out->json = json;
          g_object_unref(value);
        }
        // Set even when the script failed or its value has no JSON form, so the wait below always
        // ends once WebKit answers.
        out->finished = true;
      },
      &result);
  spinUntil([&] { return result.finished; });
  return result.json;
}

std::filesystem::path builtProgram(const std::string& relative) {
  return std::filesystem::path(MW_BINARY_DIR) / relative;
}

std::filesystem::path registerRecordingUrlHandler() {
  namespace fs = std::filesystem;
  const fs::path record = desktopHome() / "opened-urls";
  const fs::path recorder = desktopHome() / "record-url";
  // The temporary stream closes at the end of the statement, so the permissions below apply to the
  // complete script, which appends its first argument as one line of the record file.
  std::ofstream(recorder) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << record.string() << "'\n";
  fs::permissions(recorder, fs::perms::owner_all);

  const fs::path applications = desktopHome() / ".local/share/applications";
  fs::create_directories(applications);
  std::ofstream(applications / "mw-recorder.desktop")
      << "[Desktop Entry]\nType=Application\nName=URL recorder\nNoDisplay=true\n"
      << "Exec=" << recorder.string() << " %u\n"
      << "MimeType=x-scheme-handler/http;x-scheme-handler/https;\n";
  fs::create_directories(desktopHome() / ".config");
  // These lines make the recorder desktop entry the default handler for both https and http.
  std::ofstream(desktopHome() / ".config/mimeapps.list")
      << "[Default Applications]\nx-scheme-handler/https=mw-recorder.desktop\n"
      << "x-scheme-handler/http=mw-recorder.desktop\n";
  return record;
}

}  // namespace mw::test
