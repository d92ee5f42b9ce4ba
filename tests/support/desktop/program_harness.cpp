#include "program_harness.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "desktop_support.h"

extern char** environ;

namespace mw::test {

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const char* const kAgentLabel = "app.marlwick.studio";

std::string uid() { return std::to_string(::getuid()); }

// Starts `arguments` in the test's own environment; standard output and error go to `log`
// when one is given. A child started with `endsWithTest` gets SIGTERM when the test process
// dies, so even a crashed test leaves no service behind. Returns the child's pid, or -1.
pid_t spawn(const std::vector<std::string>& arguments, const std::optional<fs::path>& log,
            const std::optional<fs::path>& workingDirectory = std::nullopt,
            bool endsWithTest = false,
            const std::optional<std::vector<std::string>>& environment = std::nullopt) {
  std::vector<char*> argv;
  for (const auto& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  if (environment) {
    for (const auto& e : *environment) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
  }
  char** const childEnvironment = environment ? envp.data() : environ;
  const pid_t parent = ::getpid();
  // Between fork and exec only async-signal-safe calls: everything else is prepared above.
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  if (endsWithTest) {
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != parent) ::_exit(127);
  }
  if (log) {
    const int fd = ::open(log->c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd >= 0) {
      ::dup2(fd, 1);
      ::dup2(fd, 2);
    }
  }
  if (workingDirectory && ::chdir(workingDirectory->c_str()) != 0) ::_exit(127);
  ::execve(argv[0], argv.data(), childEnvironment);
  ::_exit(127);
}

// The test's environment with `changes` made: a value sets a variable, none removes it.
std::vector<std::string> changedEnvironment(
    const std::vector<std::pair<std::string, std::optional<std::string>>>& changes) {
  std::vector<std::string> result;
  for (char** e = environ; *e; ++e) {
    const std::string entry = *e;
    const std::string name = entry.substr(0, entry.find('='));
    bool changed = false;
    for (const auto& change : changes) changed = changed || change.first == name;
    if (!changed) result.push_back(entry);
  }
  for (const auto& [name, value] : changes)
    if (value) result.push_back(name + "=" + *value);
  return result;
}

// Waits for a child to end, without a main loop: SIGTERM first, SIGKILL when it lingers.
void stopChild(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  int status = 0;
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return;
    }
    std::this_thread::sleep_for(20ms);
  }
}

httplib::Client studioClient() {
  httplib::Client client("127.0.0.1", kStudioPort);
  client.set_connection_timeout(1, 0);
  client.set_read_timeout(3, 0);
  return client;
}

// The command line of a live process, NUL-separated, or "" when it has gone.
std::string commandLineOf(pid_t pid) {
  return readFile("/proc/" + std::to_string(pid) + "/cmdline").value_or("");
}

}  // namespace

// ---- in-process program ----

InProcessProgram::InProcessProgram() {
  static char name[] = "desktop_tests";
  static char* argv[] = {name, nullptr};
  gtk_ = std::make_unique<gtk::GtkPlatform>(1, argv);
  app_ = std::make_shared<AppDelegate>(gtk_->platform(), values_);
  gtk_->platform().application.setDelegate(app_.get());
  g_application_register(G_APPLICATION(gtk_->gtkApplication()), nullptr, nullptr);
}

InProcessProgram::~InProcessProgram() {
  gtk_->platform().application.setDelegate(nullptr);
  app_.reset();
  // The application was registered but never run, so nothing has shut it down: GTK keeps the
  // references it took at start-up until then, and the application would outlive this
  // program with its name and objects still on the session bus. Shutting it down here, as the
  // end of a run would, lets a later program in the same test process register again.
  g_signal_emit_by_name(application(), "shutdown");
  gtk_.reset();
}

void InProcessProgram::buildWindow() {
  app_->buildMainMenu();
  app_->buildWindow();
}

void InProcessProgram::launch() { g_application_activate(G_APPLICATION(application())); }

GtkApplication* InProcessProgram::application() const { return gtk_->gtkApplication(); }

GtkWindow* InProcessProgram::window() const {
  for (GList* w = gtk_application_get_windows(application()); w; w = w->next)
    if (GTK_IS_APPLICATION_WINDOW(w->data)) return GTK_WINDOW(w->data);
  return nullptr;
}

std::vector<WebKitWebView*> InProcessProgram::webViews() const {
  GtkWindow* w = window();
  return w ? webViewsIn(GTK_WIDGET(w)) : std::vector<WebKitWebView*>{};
}

WebKitWebView* InProcessProgram::mainWebView() const {
  for (WebKitWebView* view : webViews()) {
    GtkWidget* parent = gtk_widget_get_parent(GTK_WIDGET(view));
    if (GTK_IS_OVERLAY(parent) && gtk_bin_get_child(GTK_BIN(parent)) == GTK_WIDGET(view))
      return view;
  }
  return nullptr;
}

WebKitCookieManager* InProcessProgram::cookieManager() const {
  WebKitWebView* view = mainWebView();
  return view ? webkit_web_context_get_cookie_manager(webkit_web_view_get_context(view)) : nullptr;
}

std::string InProcessProgram::bodyText() const {
  WebKitWebView* view = mainWebView();
  if (!view) return "";
  return evaluate(view, "document.body ? document.body.innerText : ''").value_or("");
}

std::string InProcessProgram::uri() const {
  WebKitWebView* view = mainWebView();
  const char* uri = view ? webkit_web_view_get_uri(view) : nullptr;
  return uri ? uri : "";
}

void resetProgramState() {
  const fs::path& home = desktopHome();
  for (const char* part :
       {"Library", "Desktop", "demo-service", "program.log", "opened-urls",
        ".config/marlwick-studio", ".local/share/marlwick-studio", ".cache/marlwick-studio"}) {
    std::error_code ignored;
    fs::remove_all(home / part, ignored);
  }
}

// ---- the built program as a child ----

ChildProgram::ChildProgram(const ChildProgramOptions& options) {
  std::vector<std::string> command = options.wrapper;
  command.push_back(builtProgram("bin/marlwick-studio").string());
  std::optional<std::vector<std::string>> environment;
  if (!options.environment.empty()) environment = changedEnvironment(options.environment);
  pid_ = spawn(command, desktopHome() / "program.log", options.workingDirectory, true, environment);
}

ChildProgram::~ChildProgram() {
  if (pid_ > 0) stopChild(pid_);
}

bool ChildProgram::alive() {
  if (pid_ <= 0) return false;
  int status = 0;
  if (::waitpid(pid_, &status, WNOHANG) == pid_) {
    pid_ = -1;
    ended_ = status;
    return false;
  }
  return true;
}

bool ChildProgram::signal(int number) { return pid_ > 0 && ::kill(pid_, number) == 0; }

// ---- Studio folder and demo service ----

fs::path installStudioFolder() {
  const fs::path marlwick = desktopHome() / "Desktop/Marlwick";
  const fs::path studio = marlwick / "studio";
  fs::create_directories(studio / "data");
  fs::copy_file(fs::path(MW_SOURCE_DIR) / "demo/Marlwick/studio/server.py", studio / "server.py",
                fs::copy_options::overwrite_existing);
  // The default interpreter is the suite's virtual environment beside the Studio; this
  // machine's Python plays it.
  fs::create_directories(marlwick / "bots/.venv/bin");
  std::error_code ignored;
  fs::create_symlink("/usr/bin/python3", marlwick / "bots/.venv/bin/python", ignored);
  return studio;
}

void turnTheIntroOff() {
  const fs::path folder = desktopHome() / ".config/marlwick-studio";
  fs::create_directories(folder);
  std::ofstream(folder / "defaults.conf") << "[Defaults]\nshowIntro=false\n";
}

void shareLogin(const std::string& value) {
  const fs::path folder = desktopHome() / "Library/Application Support/Marlwick";
  fs::create_directories(folder);
  std::ofstream(folder / "suite-session", std::ios::binary) << value;
}

DemoService::DemoService() {
  const fs::path folder = desktopHome() / "demo-service";
  fs::create_directories(folder);
  fs::copy_file(fs::path(MW_SOURCE_DIR) / "demo/Marlwick/studio/server.py", folder / "server.py",
                fs::copy_options::overwrite_existing);
  pid_ = spawn({"/usr/bin/python3", (folder / "server.py").string()}, folder / "studio.log", folder,
               true);
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (pid_ > 0 && std::chrono::steady_clock::now() < deadline) {
    if (studioAnswers()) {
      ready_ = true;
      break;
    }
    std::this_thread::sleep_for(50ms);
  }
}

DemoService::~DemoService() { stopChild(pid_); }

std::optional<nlohmann::json> studioRequests() {
  auto client = studioClient();
  auto result = client.Get("/_test/requests");
  if (!result || result->status != 200) return std::nullopt;
  auto log = nlohmann::json::parse(result->body, nullptr, false);
  if (log.is_discarded() || !log.is_array()) return std::nullopt;
  return log;
}

std::optional<std::size_t> firstRequest(const nlohmann::json& log, const std::string& method,
                                        const std::string& path) {
  for (std::size_t i = 0; i < log.size(); ++i)
    if (log[i].value("method", "") == method && log[i].value("path", "") == path) return i;
  return std::nullopt;
}

bool studioAnswers() {
  auto client = studioClient();
  auto result = client.Get("/static/icon.png");
  return result && result->status == 200;
}

// ---- launch agent ----

int runLaunchctl(const std::vector<std::string>& arguments) {
  std::vector<std::string> command{builtProgram("libexec/marlwick-studio/launchctl").string()};
  command.insert(command.end(), arguments.begin(), arguments.end());
  const pid_t pid = spawn(command, std::nullopt);
  if (pid <= 0) return -1;
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

LaunchAgentCleanup::~LaunchAgentCleanup() {
  // The pids are read before bootout, which forgets them, from what the stand-in prints.
  const std::string service = "gui/" + uid() + "/" + kAgentLabel;
  const fs::path shown = desktopHome() / "launchctl-print.txt";
  std::error_code ignored;
  fs::remove(shown, ignored);
  const pid_t printer =
      spawn({builtProgram("libexec/marlwick-studio/launchctl").string(), "print", service}, shown);
  int printed = 0;
  if (printer > 0) ::waitpid(printer, &printed, 0);
  std::vector<pid_t> pids;
  if (auto text = readFile(shown)) {
    std::istringstream lines(*text);
    std::string line;
    while (std::getline(lines, line)) {
      for (const char* key : {"\tsupervisor = ", "\tpid = "})
        if (line.rfind(key, 0) == 0) {
          const pid_t pid = static_cast<pid_t>(std::atol(line.c_str() + std::strlen(key)));
          if (pid > 0) pids.push_back(pid);
        }
    }
  }
  runLaunchctl({"bootout", service});
  // Only a process that is still one of ours by its command line is killed: its pid may
  // have been reused meanwhile.
  for (pid_t pid : pids) {
    const std::string command = commandLineOf(pid);
    if (command.find("launchctl") != std::string::npos ||
        command.find("server.py") != std::string::npos)
      ::kill(pid, SIGKILL);
  }
}

// ---- dialogs ----

DialogAnswerer::DialogAnswerer(int response) : response_(response) {
  source_ = g_timeout_add(50, &DialogAnswerer::poll, this);
}

DialogAnswerer::~DialogAnswerer() {
  if (source_) g_source_remove(source_);
}

gboolean DialogAnswerer::poll(gpointer data) {
  auto* self = static_cast<DialogAnswerer*>(data);
  GtkDialog* dialog = nullptr;
  GList* toplevels = gtk_window_list_toplevels();
  for (GList* w = toplevels; w; w = w->next)
    if (GTK_IS_MESSAGE_DIALOG(w->data) && gtk_widget_get_visible(GTK_WIDGET(w->data)))
      dialog = GTK_DIALOG(w->data);
  g_list_free(toplevels);
  // Looked at once it is on screen, laid out where it stands: where a window manager places
  // it, once it has the focus; with none, a moment after it came on screen.
  if (!dialog || !gtk_widget_get_mapped(GTK_WIDGET(dialog))) return G_SOURCE_CONTINUE;
  if (!gtk_window_is_active(GTK_WINDOW(dialog)) && ++self->pollsShown_ < 10)
    return G_SOURCE_CONTINUE;

  g_autofree gchar* text = nullptr;
  g_autofree gchar* secondary = nullptr;
  g_object_get(dialog, "text", &text, "secondary-text", &secondary, nullptr);
  self->text_ = text ? text : "";
  self->secondaryText_ = secondary ? secondary : "";
  const char* title = gtk_window_get_title(GTK_WINDOW(dialog));
  self->title_ = title ? title : "";
  self->modal_ = gtk_window_get_modal(GTK_WINDOW(dialog));
  self->parent_ = gtk_window_get_transient_for(GTK_WINDOW(dialog));
  // The buttons answer with the alert's own numbering, the first one 1000.
  std::vector<std::pair<int, ShownButton>> byPlace;
  for (int id = 1000; id < 1010; ++id) {
    GtkWidget* button = gtk_dialog_get_widget_for_response(dialog, id);
    if (!button) continue;
    self->buttons_.push_back(gtk_button_get_label(GTK_BUTTON(button)));
    GtkStyleContext* style = gtk_widget_get_style_context(button);
    int x = 0, y = 0;
    gtk_widget_translate_coordinates(button, GTK_WIDGET(dialog), 0, 0, &x, &y);
    byPlace.push_back(
        {x,
         {self->buttons_.back(), gtk_style_context_has_class(style, "destructive-action") != FALSE,
          gtk_style_context_has_class(style, "suggested-action") != FALSE,
          gtk_widget_has_default(button) != FALSE}});
  }
  std::sort(byPlace.begin(), byPlace.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  for (auto& [x, button] : byPlace) self->shown_.push_back(button);
  gdk_window_get_frame_extents(gtk_widget_get_window(GTK_WIDGET(dialog)), &self->frame_);
  if (self->parent_ && gtk_widget_get_window(GTK_WIDGET(self->parent_)))
    gdk_window_get_frame_extents(gtk_widget_get_window(GTK_WIDGET(self->parent_)),
                                 &self->parentFrame_);
  self->answered_ = true;
  self->source_ = 0;
  gtk_dialog_response(dialog, self->response_);
  return G_SOURCE_REMOVE;
}

bool centredOn(const GdkRectangle& inner, const GdkRectangle& outer, int tolerance) {
  const int dx = (inner.x + inner.width / 2) - (outer.x + outer.width / 2);
  const int dy = (inner.y + inner.height / 2) - (outer.y + outer.height / 2);
  return std::abs(dx) <= tolerance && std::abs(dy) <= tolerance;
}

// ---- files ----

unsigned permissionsOf(const fs::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return 0;
  return info.st_mode & 07777;
}

}  // namespace mw::test
