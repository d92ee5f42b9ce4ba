// The shared login and the intro in the real web engine: the suite-session cookie moving
// between WebKit's cookie store and the file the suite's other applications read, and the
// intro page running in its overlay above the Studio.

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <libsoup/soup.h>
#include <sys/stat.h>

#include <csignal>
#include <ctime>
#include <fstream>
#include <regex>
#include <sstream>

#include <nlohmann/json.hpp>

#include "app/app_delegate.h"
#include "desktop_support.h"
#include "platform/gtk/gtk_platform.h"

namespace mw {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr double kThirtyDays = 2592000;

// The controller on the real GTK front end, in this process.
struct RealProgram {
  RealProgram() {
    static char name[] = "desktop_tests";
    static char* argv[] = {name, nullptr};
    gtk = std::make_unique<gtk::GtkPlatform>(1, argv);
    app = std::make_shared<AppDelegate>(gtk->platform(), values);
    gtk->platform().application.setDelegate(app.get());
    g_application_register(G_APPLICATION(gtk->gtkApplication()), nullptr, nullptr);
  }
  ~RealProgram() { gtk->platform().application.setDelegate(nullptr); }

  // Launches as the platform does: the application's first activation.
  void launch() { g_application_activate(G_APPLICATION(gtk->gtkApplication())); }

  GtkWidget* window() const {
    for (GList* w = gtk_application_get_windows(gtk->gtkApplication()); w; w = w->next)
      if (GTK_IS_APPLICATION_WINDOW(w->data)) return GTK_WIDGET(w->data);
    return nullptr;
  }
  std::vector<WebKitWebView*> webViews() const { return test::webViewsIn(window()); }
  // The main web view is the one the window was built with: the overlay's own child.
  WebKitWebView* mainWebView() const {
    for (WebKitWebView* view : webViews())
      if (GTK_IS_OVERLAY(gtk_widget_get_parent(GTK_WIDGET(view))) &&
          gtk_bin_get_child(GTK_BIN(gtk_widget_get_parent(GTK_WIDGET(view)))) == GTK_WIDGET(view))
        return view;
    return nullptr;
  }
  WebKitCookieManager* cookieManager() const {
    return webkit_web_context_get_cookie_manager(webkit_web_view_get_context(mainWebView()));
  }

  ProgramValues values;
  std::unique_ptr<gtk::GtkPlatform> gtk;
  std::shared_ptr<AppDelegate> app;
};

// The demo Studio service on its fixed port; the desktop session's private network makes the
// port ours. Its output goes to a file, so a chatty service never fills a pipe.
class DemoStudio {
 public:
  DemoStudio() {
    const fs::path output = test::desktopHome() / "demo-studio.log";
    g_autoptr(GSubprocessLauncher) launcher =
        g_subprocess_launcher_new(G_SUBPROCESS_FLAGS_STDERR_MERGE);
    g_subprocess_launcher_set_cwd(launcher, MW_SOURCE_DIR "/demo/Marlwick/studio");
    g_subprocess_launcher_set_stdout_file_path(launcher, output.c_str());
    process_ = g_subprocess_launcher_spawn(launcher, nullptr, "python3", "server.py", nullptr);
    listening_ = process_ && test::spinUntil([&] {
                   std::ifstream in(output);
                   std::stringstream text;
                   text << in.rdbuf();
                   return text.str().find("listening") != std::string::npos;
                 });
  }
  ~DemoStudio() {
    if (!process_) return;
    g_subprocess_send_signal(process_, SIGTERM);
    g_subprocess_wait(process_, nullptr, nullptr);
    g_object_unref(process_);
  }
  bool listening() const { return listening_; }

  // The requests the service has seen, oldest first, each with its Cookie header.
  nlohmann::json requests() const {
    httplib::Client client("127.0.0.1", 8790);
    auto response = client.Get("/_test/requests");
    if (!response || response->status != 200) return nlohmann::json::array();
    return nlohmann::json::parse(response->body, nullptr, false);
  }

 private:
  GSubprocess* process_ = nullptr;
  bool listening_ = false;
};

fs::path suiteSessionFile() {
  return test::desktopHome() / "Library/Application Support/Marlwick/suite-session";
}

std::optional<std::string> readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void writeSuiteSession(const std::string& value) {
  fs::create_directories(suiteSessionFile().parent_path());
  std::ofstream(suiteSessionFile(), std::ios::binary) << value;
}

unsigned modeOf(const fs::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return 0;
  return info.st_mode & 07777;
}

// A cookie as WebKit's own cookie manager reports it, read without the program's backend.
struct EngineCookie {
  std::string name, value, domain, path;
  std::optional<gint64> expires;
  bool httpOnly = false;
  bool secure = false;
  SoupSameSitePolicy sameSite = SOUP_SAME_SITE_POLICY_NONE;
};

std::vector<EngineCookie> engineCookies(WebKitCookieManager* manager) {
  struct Result {
    bool finished = false;
    std::vector<EngineCookie> cookies;
  } result;
  webkit_cookie_manager_get_all_cookies(
      manager, nullptr,
      +[](GObject* source, GAsyncResult* res, gpointer data) {
        auto* out = static_cast<Result*>(data);
        GList* list =
            webkit_cookie_manager_get_all_cookies_finish(WEBKIT_COOKIE_MANAGER(source), res, nullptr);
        for (GList* l = list; l; l = l->next) {
          auto* c = static_cast<SoupCookie*>(l->data);
          EngineCookie cookie{soup_cookie_get_name(c), soup_cookie_get_value(c),
                              soup_cookie_get_domain(c), soup_cookie_get_path(c)};
          if (GDateTime* expires = soup_cookie_get_expires(c))
            cookie.expires = g_date_time_to_unix(expires);
          cookie.httpOnly = soup_cookie_get_http_only(c);
          cookie.secure = soup_cookie_get_secure(c);
          cookie.sameSite = soup_cookie_get_same_site_policy(c);
          out->cookies.push_back(cookie);
        }
        g_list_free_full(list, reinterpret_cast<GDestroyNotify>(soup_cookie_free));
        out->finished = true;
      },
      &result);
  test::spinUntil([&] { return result.finished; });
  return result.cookies;
}

std::optional<EngineCookie> suiteCookie(WebKitCookieManager* manager, const std::string& domain) {
  for (auto& cookie : engineCookies(manager))
    if (cookie.name == "dadezaz" && cookie.domain == domain) return cookie;
  return std::nullopt;
}

bool finishes(const std::function<void(GAsyncReadyCallback, gpointer)>& start) {
  bool finished = false;
  start(+[](GObject*, GAsyncResult*, gpointer data) { *static_cast<bool*>(data) = true; },
        &finished);
  return test::spinUntil([&] { return finished; });
}

double unixNow() { return static_cast<double>(std::time(nullptr)); }

// ---- the suite session ----

TEST(DesktopSuiteSession, AdoptInstallsTheSharedLoginIntoTheEnginesCookieStore) {
  writeSuiteSession("suite-value-123");
  RealProgram program;
  program.app->buildWindow();
  SuiteSession* session = program.app->suiteSession();
  ASSERT_NE(session, nullptr);
  session->setHost("127.0.0.1");

  const double before = unixNow();
  std::optional<bool> installed;
  session->adopt([&](bool answer) { installed = answer; });
  ASSERT_TRUE(test::spinUntil([&] { return installed.has_value(); }));
  const double after = unixNow();
  EXPECT_TRUE(*installed);
  EXPECT_TRUE(session->ready());

  auto cookie = suiteCookie(program.cookieManager(), "127.0.0.1");
  ASSERT_TRUE(cookie);
  EXPECT_EQ(cookie->value, "suite-value-123");
  EXPECT_EQ(cookie->path, "/");
  EXPECT_TRUE(cookie->httpOnly);
  EXPECT_FALSE(cookie->secure);
  EXPECT_EQ(cookie->sameSite, SOUP_SAME_SITE_POLICY_STRICT);
  ASSERT_TRUE(cookie->expires);
  EXPECT_GE(double(*cookie->expires), before + kThirtyDays - 2);
  EXPECT_LE(double(*cookie->expires), after + kThirtyDays + 2);

  // The installed cookie was ours: copying it in did not write the file back.
  EXPECT_EQ(readFile(suiteSessionFile()), "suite-value-123");
}

TEST(DesktopSuiteSession, TheStudioPageIsRequestedWithTheSharedLogin) {
  writeSuiteSession("suite-value-123");
  DemoStudio studio;
  ASSERT_TRUE(studio.listening());
  RealProgram program;
  program.launch();

  nlohmann::json first;
  ASSERT_TRUE(test::spinUntil(
      [&] {
        for (const auto& request : studio.requests())
          if (request.value("path", "") == "/") {
            first = request;
            return true;
          }
        return false;
      },
      30s))
      << studio.requests().dump();
  ASSERT_TRUE(first["cookie"].is_string()) << first.dump();
  EXPECT_NE(first["cookie"].get<std::string>().find("dadezaz=suite-value-123"), std::string::npos)
      << first.dump();
}

TEST(DesktopSuiteSession, ALoginMadeInTheStudioPageReachesTheFileAndALogoutRemovesIt) {
  DemoStudio studio;
  ASSERT_TRUE(studio.listening());
  RealProgram program;
  program.launch();
  ASSERT_TRUE(test::spinUntil(
      [&] {
        WebKitWebView* web = program.mainWebView();
        const char* uri = web ? webkit_web_view_get_uri(web) : nullptr;
        return uri && g_str_has_prefix(uri, "http://127.0.0.1:8790/") &&
               !webkit_web_view_is_loading(web);
      },
      30s));
  ASSERT_TRUE(program.app->suiteSession()->ready());
  EXPECT_FALSE(fs::exists(suiteSessionFile()));

  // The page signs in as the Studio's own button does; the service answers with the cookie.
  test::evaluate(program.mainWebView(), "fetch('/api/login', {method: 'POST'}); true");
  ASSERT_TRUE(test::spinUntil([&] { return fs::exists(suiteSessionFile()); }));
  auto cookie = suiteCookie(program.cookieManager(), "127.0.0.1");
  ASSERT_TRUE(cookie);
  EXPECT_EQ(readFile(suiteSessionFile()), cookie->value);
  EXPECT_EQ(modeOf(suiteSessionFile()), 0600u);
  EXPECT_EQ(modeOf(suiteSessionFile().parent_path()), 0700u);

  // Signing out makes the service expire the cookie; the file goes with it.
  test::evaluate(program.mainWebView(), "fetch('/api/logout', {method: 'POST'}); true");
  EXPECT_TRUE(test::spinUntil([&] { return !fs::exists(suiteSessionFile()); }));
  EXPECT_FALSE(suiteCookie(program.cookieManager(), "127.0.0.1"));
}

TEST(DesktopSuiteSession, CookiesChangedThroughTheEngineAreCopiedToTheFile) {
  RealProgram program;
  program.app->buildWindow();
  SuiteSession* session = program.app->suiteSession();
  std::optional<bool> installed;
  session->adopt([&](bool answer) { installed = answer; });
  ASSERT_TRUE(test::spinUntil([&] { return installed.has_value(); }));
  EXPECT_FALSE(*installed);

  WebKitCookieManager* manager = program.cookieManager();
  SoupCookie* cookie = soup_cookie_new("dadezaz", "set-in-the-store", "127.0.0.1", "/", 3600);
  ASSERT_TRUE(finishes([&](GAsyncReadyCallback done, gpointer data) {
    webkit_cookie_manager_add_cookie(manager, cookie, nullptr, done, data);
  }));
  EXPECT_TRUE(test::spinUntil(
      [&] { return readFile(suiteSessionFile()) == std::optional<std::string>("set-in-the-store"); }))
      << readFile(suiteSessionFile()).value_or("(no file)");
  EXPECT_EQ(modeOf(suiteSessionFile()), 0600u);

  // A cookie of the same name for another host is not the suite's login.
  SoupCookie* other = soup_cookie_new("dadezaz", "elsewhere", "localhost", "/", 3600);
  ASSERT_TRUE(finishes([&](GAsyncReadyCallback done, gpointer data) {
    webkit_cookie_manager_add_cookie(manager, other, nullptr, done, data);
  }));
  soup_cookie_free(other);

  ASSERT_TRUE(finishes([&](GAsyncReadyCallback done, gpointer data) {
    webkit_cookie_manager_delete_cookie(manager, cookie, nullptr, done, data);
  }));
  soup_cookie_free(cookie);
  EXPECT_TRUE(test::spinUntil([&] { return !fs::exists(suiteSessionFile()); }));
}

// ---- the intro ----

std::vector<std::string> logLines() {
  std::vector<std::string> lines;
  std::ifstream in(test::desktopHome() / "Library/Logs/Marlwick/intro-sound.log");
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Listens on an intro page's "mw" channel beside the program's own handler, and keeps the
// page's web view alive past its removal so it can still be asked about afterwards.
struct PageChannel {
  explicit PageChannel(WebKitWebView* view) : view(WEBKIT_WEB_VIEW(g_object_ref(view))) {
    g_signal_connect(webkit_web_view_get_user_content_manager(view), "script-message-received::mw",
                     G_CALLBACK(&PageChannel::received), this);
  }
  ~PageChannel() {
    g_signal_handlers_disconnect_by_data(webkit_web_view_get_user_content_manager(view), this);
    g_object_unref(view);
  }
  static void received(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
    g_autofree gchar* text = jsc_value_to_string(webkit_javascript_result_get_js_value(result));
    static_cast<PageChannel*>(data)->messages.push_back(text ? text : "");
  }

  WebKitWebView* view;
  std::vector<std::string> messages;
};

TEST(DesktopIntro, TheIntroPlaysAboveTheStudioAndLeavesWhenItHasFinished) {
  DemoStudio studio;
  ASSERT_TRUE(studio.listening());
  RealProgram program;
  program.launch();

  // The window was built with the intro on top of the main web view, in the same overlay.
  auto views = program.webViews();
  ASSERT_EQ(views.size(), 2u);
  WebKitWebView* main = program.mainWebView();
  ASSERT_NE(main, nullptr);
  WebKitWebView* intro = views[0] == main ? views[1] : views[0];
  GtkWidget* holder = gtk_widget_get_parent(GTK_WIDGET(intro));
  ASSERT_EQ(holder, gtk_widget_get_parent(GTK_WIDGET(main)));
  ASSERT_TRUE(GTK_IS_OVERLAY(holder));
  const fs::path page = test::builtProgram("share/marlwick-studio/intro.html");
  g_autofree gchar* pageUri = g_filename_to_uri(page.c_str(), nullptr, nullptr);
  EXPECT_STREQ(webkit_web_view_get_uri(intro), pageUri);
  GdkRGBA background{};
  webkit_web_view_get_background_color(intro, &background);
  EXPECT_EQ(background.alpha, 0.0);
  PageChannel channel(intro);
  auto posted = [&](const std::string& message) {
    return std::find(channel.messages.begin(), channel.messages.end(), message) !=
           channel.messages.end();
  };

  ASSERT_TRUE(test::spinUntil([&] { return posted("start"); }, 30s));
  // The overlay covers the whole content, the Studio underneath.
  test::spinFor(100ms);
  GtkAllocation over, under;
  gtk_widget_get_allocation(GTK_WIDGET(intro), &over);
  gtk_widget_get_allocation(GTK_WIDGET(main), &under);
  EXPECT_EQ(over.x, under.x);
  EXPECT_EQ(over.y, under.y);
  EXPECT_EQ(over.width, under.width);
  EXPECT_EQ(over.height, under.height);

  // With the Studio found, the page is told so and finishes of its own accord.
  ASSERT_TRUE(test::spinUntil([&] { return posted("finished"); }, 30s));
  EXPECT_EQ(test::evaluate(intro, "document.documentElement.classList.contains('ready')"), "true");
  EXPECT_EQ(channel.messages, (std::vector<std::string>{"start", "finished"}));
  EXPECT_EQ(program.app->intro(), nullptr);

  // It fades and leaves the window; the Studio stays.
  EXPECT_TRUE(test::spinUntil([&] { return program.webViews().size() == 1; }));
  EXPECT_EQ(program.webViews(), std::vector<WebKitWebView*>{main});
  EXPECT_EQ(gtk_widget_get_parent(GTK_WIDGET(intro)), nullptr);
  const char* uri = webkit_web_view_get_uri(main);
  EXPECT_TRUE(uri && g_str_has_prefix(uri, "http://127.0.0.1:8790/")) << (uri ? uri : "");

  // The sound's log tells what happened to the sound: played, or no device to play it on.
  const std::regex played(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2} \+0000 app\.marlwick\.studio )"
                          R"(play intro-sound\.m4a: (playing|FAILED))");
  const std::regex fading(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2} \+0000 app\.marlwick\.studio )"
                          R"(fading out after \d+\.\ds)");
  const auto lines = logLines();
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(std::regex_match(lines[0], played)) << lines[0];
  for (std::size_t i = 1; i < lines.size(); ++i)
    EXPECT_TRUE(std::regex_match(lines[i], fading)) << lines[i];
  EXPECT_LE(lines.size(), 2u);
  // The sound is shorter than the intro, so by "finished" it has usually ended by itself and
  // there is nothing left to fade; a sound that never started is never faded.
  if (lines[0].ends_with("FAILED")) {
    EXPECT_EQ(lines.size(), 1u);
  }
}

}  // namespace
}  // namespace mw
