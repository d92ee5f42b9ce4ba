// The shared login and the intro in the real web engine: the suite-session cookie moving
// between WebKit's cookie store and the file the suite's other applications read, and the
// intro page running in its overlay above the Studio.

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <libsoup/soup.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <ctime>
#include <fstream>
#include <regex>
#include <sstream>

#include <nlohmann/json.hpp>

#include "desktop_display.h"
#include "desktop_support.h"
#include "program_harness.h"

namespace mw {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using test::permissionsOf;
using test::readFile;

constexpr double kThirtyDays = 2592000;

fs::path suiteSessionFile() {
  return test::desktopHome() / "Library/Application Support/Marlwick/suite-session";
}

void writeSuiteSession(const std::string& value) {
  fs::create_directories(suiteSessionFile().parent_path());
  std::ofstream(suiteSessionFile(), std::ios::binary) << value;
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
        GList* list = webkit_cookie_manager_get_all_cookies_finish(WEBKIT_COOKIE_MANAGER(source),
                                                                   res, nullptr);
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
  start(
      +[](GObject*, GAsyncResult*, gpointer data) { *static_cast<bool*>(data) = true; }, &finished);
  return test::spinUntil([&] { return finished; });
}

double unixNow() { return static_cast<double>(std::time(nullptr)); }

// ---- the suite session ----

TEST(DesktopSuiteSession, AdoptInstallsTheSharedLoginIntoTheEnginesCookieStore) {
  writeSuiteSession("suite-value-123");
  test::InProcessProgram program;
  program.controller().buildWindow();
  SuiteSession* session = &program.controller().mainView().suiteSession();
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

  // The file keeps its value as it was.
  EXPECT_EQ(readFile(suiteSessionFile()), "suite-value-123");
}

TEST(DesktopSuiteSession, TheStudioPageIsRequestedWithTheSharedLogin) {
  writeSuiteSession("suite-value-123");
  test::DemoService studio;
  ASSERT_TRUE(studio.ready());
  test::InProcessProgram program;
  program.launch();

  // The requests the service has seen, oldest first, each with its Cookie header.
  auto requestLog = [] { return test::studioRequests().value_or(nlohmann::json::array()); };
  nlohmann::json first;
  ASSERT_TRUE(test::spinUntil(
      [&] {
        for (const auto& request : requestLog())
          if (request.value("path", "") == "/") {
            first = request;
            return true;
          }
        return false;
      },
      30s))
      << requestLog().dump();
  ASSERT_TRUE(first["cookie"].is_string()) << first.dump();
  EXPECT_NE(first["cookie"].get<std::string>().find("dadezaz=suite-value-123"), std::string::npos)
      << first.dump();
}

TEST(DesktopSuiteSession, ALoginMadeInTheStudioPageReachesTheFileAndALogoutRemovesIt) {
  test::DemoService studio;
  ASSERT_TRUE(studio.ready());
  test::InProcessProgram program;
  program.launch();
  ASSERT_TRUE(test::spinUntil(
      [&] {
        WebKitWebView* web = program.mainWebView();
        const char* uri = web ? webkit_web_view_get_uri(web) : nullptr;
        return uri && g_str_has_prefix(uri, "http://127.0.0.1:8790/") &&
               !webkit_web_view_is_loading(web);
      },
      30s));
  ASSERT_TRUE(program.controller().mainView().suiteSession().ready());
  EXPECT_FALSE(fs::exists(suiteSessionFile()));

  // The page signs in as the Studio's own button does; the service answers with the cookie.
  test::evaluate(program.mainWebView(), "fetch('/api/login', {method: 'POST'}); true");
  ASSERT_TRUE(test::spinUntil([&] { return fs::exists(suiteSessionFile()); }));
  auto cookie = suiteCookie(program.cookieManager(), "127.0.0.1");
  ASSERT_TRUE(cookie);
  EXPECT_EQ(readFile(suiteSessionFile()), cookie->value);
  EXPECT_EQ(permissionsOf(suiteSessionFile()), 0600u);
  EXPECT_EQ(permissionsOf(suiteSessionFile().parent_path()), 0700u);

  // Signing out makes the service expire the cookie; the file goes with it.
  test::evaluate(program.mainWebView(), "fetch('/api/logout', {method: 'POST'}); true");
  EXPECT_TRUE(test::spinUntil([&] { return !fs::exists(suiteSessionFile()); }));
  EXPECT_FALSE(suiteCookie(program.cookieManager(), "127.0.0.1"));
}

TEST(DesktopSuiteSession, CookiesChangedThroughTheEngineAreCopiedToTheFile) {
  test::InProcessProgram program;
  program.controller().buildWindow();
  SuiteSession* session = &program.controller().mainView().suiteSession();
  std::optional<bool> installed;
  session->adopt([&](bool answer) { installed = answer; });
  ASSERT_TRUE(test::spinUntil([&] { return installed.has_value(); }));
  EXPECT_FALSE(*installed);

  WebKitCookieManager* manager = program.cookieManager();
  SoupCookie* cookie = soup_cookie_new("dadezaz", "set-in-the-store", "127.0.0.1", "/", 3600);
  ASSERT_TRUE(finishes([&](GAsyncReadyCallback done, gpointer data) {
    webkit_cookie_manager_add_cookie(manager, cookie, nullptr, done, data);
  }));
  EXPECT_TRUE(test::spinUntil([&] {
    return readFile(suiteSessionFile()) == std::optional<std::string>("set-in-the-store");
  })) << readFile(suiteSessionFile()).value_or("(no file)");
  EXPECT_EQ(permissionsOf(suiteSessionFile()), 0600u);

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

TEST(DesktopSuiteSession, ALoginKeptByAnEarlierRunGivesWayToTheFile) {
  {
    // An earlier run signed in, and the engine kept its cookie in the program's cookie
    // database on disk.
    const std::string folder = test::desktopHome() / ".local/share/marlwick-studio";
    g_autoptr(WebKitWebsiteDataManager) manager =
        webkit_website_data_manager_new("base-data-directory", folder.c_str(), nullptr);
    g_autoptr(WebKitWebContext) context = webkit_web_context_new_with_website_data_manager(manager);
    WebKitCookieManager* cookies = webkit_web_context_get_cookie_manager(context);
    webkit_cookie_manager_set_persistent_storage(cookies, (folder + "/cookies.sqlite").c_str(),
                                                 WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
    SoupCookie* cookie = soup_cookie_new("dadezaz", "from-an-earlier-run", "127.0.0.1", "/", 3600);
    ASSERT_TRUE(finishes([&](GAsyncReadyCallback done, gpointer data) {
      webkit_cookie_manager_add_cookie(cookies, cookie, nullptr, done, data);
    }));
    soup_cookie_free(cookie);
  }
  // Meanwhile another application of the suite signed in afresh.
  writeSuiteSession("from-another-app\n");

  test::InProcessProgram program;
  program.controller().buildWindow();
  // The old cookie comes back from disk; before the file has been considered it must not
  // overwrite it.
  ASSERT_TRUE(test::spinUntil([&] {
    auto cookie = suiteCookie(program.cookieManager(), "127.0.0.1");
    return cookie && cookie->value == "from-an-earlier-run";
  }));
  test::spinFor(200ms);
  EXPECT_EQ(readFile(suiteSessionFile()), "from-another-app\n");

  std::optional<bool> installed;
  program.controller().mainView().suiteSession().adopt([&](bool answer) { installed = answer; });
  ASSERT_TRUE(test::spinUntil([&] { return installed.has_value(); }));
  EXPECT_TRUE(*installed);
  // The file's login replaced the old one rather than joining it.
  std::vector<std::string> values;
  for (const auto& cookie : engineCookies(program.cookieManager()))
    if (cookie.name == "dadezaz") values.push_back(cookie.domain + " " + cookie.value);
  EXPECT_EQ(values, std::vector<std::string>{"127.0.0.1 from-another-app"});
  test::spinFor(200ms);
  EXPECT_EQ(readFile(suiteSessionFile()), "from-another-app\n");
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

// The view beside the Studio's while the window holds two: the intro's overlay.
WebKitWebView* otherView(test::InProcessProgram& program) {
  auto views = program.webViews();
  if (views.size() != 2) return nullptr;
  return views[0] == program.mainWebView() ? views[1] : views[0];
}

TEST(DesktopIntro, TheIntroPlaysAboveTheStudioAndLeavesWhenItHasFinished) {
  test::DemoService studio;
  ASSERT_TRUE(studio.ready());
  test::InProcessProgram program;
  program.launch();

  // The window was built with the intro on top of the main web view, in the same overlay.
  auto views = program.webViews();
  ASSERT_EQ(views.size(), 2u);
  WebKitWebView* main = program.mainWebView();
  ASSERT_NE(main, nullptr);
  WebKitWebView* intro = otherView(program);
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
  auto place = [&](WebKitWebView* view) {
    int x = -1, y = -1;
    gtk_widget_translate_coordinates(GTK_WIDGET(view), GTK_WIDGET(program.window()), 0, 0, &x,
                                     &y);
    return std::array<int, 4>{x, y, gtk_widget_get_allocated_width(GTK_WIDGET(view)),
                              gtk_widget_get_allocated_height(GTK_WIDGET(view))};
  };
  EXPECT_EQ(place(intro), place(main));

  // With the Studio found, the page is told so and finishes of its own accord.
  ASSERT_TRUE(test::spinUntil([&] { return posted("finished"); }, 30s));
  EXPECT_EQ(test::evaluate(intro, "document.documentElement.classList.contains('ready')"), "true");
  EXPECT_EQ(channel.messages, (std::vector<std::string>{"start", "finished"}));
  EXPECT_EQ(program.controller().introOverlay().view(), nullptr);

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

TEST(DesktopIntro, WithNoStudioToBeFoundTheIntroLeavesAtOnce) {
  test::InProcessProgram program;
  program.launch();
  auto views = program.webViews();
  ASSERT_EQ(views.size(), 2u);
  PageChannel channel(views[0] == program.mainWebView() ? views[1] : views[0]);

  // No service answers and this computer has no Studio folder: the intro makes way for the
  // connect page without waiting for the page to finish.
  ASSERT_TRUE(test::spinUntil([&] { return program.webViews().size() == 1; }, 30s));
  EXPECT_EQ(std::count(channel.messages.begin(), channel.messages.end(), "finished"), 0);
  EXPECT_EQ(program.controller().introOverlay().view(), nullptr);
  EXPECT_TRUE(test::spinUntil([&] {
    return test::evaluate(program.mainWebView(), "document.body ? document.body.innerText : ''")
               .value_or("")
               .find("Connect Marlwick Studio") != std::string::npos;
  }));
}

int stackingIndex(WebKitWebView* view) {
  int index = -1;
  gtk_container_child_get(GTK_CONTAINER(gtk_widget_get_parent(GTK_WIDGET(view))), GTK_WIDGET(view),
                          "index", &index, nullptr);
  return index;
}

TEST(DesktopIntro, AReplayDuringTheFadeComesUpAboveTheFadingIntro) {
  test::InProcessProgram program;
  program.buildWindow();
  WebKitWebView* main = program.mainWebView();
  auto views = program.webViews();
  ASSERT_EQ(views.size(), 2u);
  PageChannel fading(otherView(program));
  platform::WebView* first = program.controller().introOverlay().view();
  ASSERT_NE(first, nullptr);

  program.controller().introOverlay().endIntro();
  program.controller().introOverlay().replayIntro(program.controller().window());
  ASSERT_NE(program.controller().introOverlay().view(), nullptr);
  EXPECT_NE(program.controller().introOverlay().view(), first);
  views = program.webViews();
  ASSERT_EQ(views.size(), 3u);
  WebKitWebView* replayed = nullptr;
  for (WebKitWebView* view : views)
    if (view != main && view != fading.view) replayed = view;
  ASSERT_NE(replayed, nullptr);
  EXPECT_GT(stackingIndex(replayed), stackingIndex(fading.view));
  PageChannel channel(replayed);

  // The old intro finishes its fade and goes; the new one stays and runs its page.
  EXPECT_TRUE(test::spinUntil([&] { return program.webViews().size() == 2; }));
  EXPECT_EQ(gtk_widget_get_parent(GTK_WIDGET(fading.view)), nullptr);
  EXPECT_EQ(gtk_widget_get_parent(GTK_WIDGET(replayed)), gtk_widget_get_parent(GTK_WIDGET(main)));
  EXPECT_TRUE(test::spinUntil([&] { return !channel.messages.empty(); }, 30s));
  EXPECT_EQ(channel.messages, std::vector<std::string>{"start"});
}

// The engine's web content processes started by this program (inside its sandbox, they are
// not its children but further down).
int webProcesses() {
  return static_cast<int>(test::descendantsNamed(getpid(), "WebKitWebProces").size());
}

TEST(DesktopIntro, TheIntroRunsInTheStudiosWebProcessWithAChannelOfItsOwn) {
  test::InProcessProgram program;
  program.buildWindow();
  WebKitWebView* main = program.mainWebView();
  auto views = program.webViews();
  ASSERT_EQ(views.size(), 2u);
  WebKitWebView* intro = otherView(program);
  bool released = false;
  g_object_weak_ref(G_OBJECT(intro), +[](gpointer flag, GObject*) { *static_cast<bool*>(flag) = true; },
                    &released);
  const std::string channels =
      "['mw', 'mwserver', 'mwreconnect'].filter(n => window.webkit && window.webkit.messageHandlers"
      " && window.webkit.messageHandlers[n] !== undefined).join()";
  {
    PageChannel channel(intro);
    ASSERT_TRUE(test::spinUntil([&] { return !channel.messages.empty(); }, 30s));
    EXPECT_EQ(channel.messages[0], "start");

    // One web process holds both pages, and each page sees only its own channel: the intro
    // page its "mw"; the main view's page none, as the main view's channels live in the
    // program's own script world.
    EXPECT_EQ(webProcesses(), 1);
    EXPECT_EQ(test::evaluate(main, channels), "\"\"");
    EXPECT_EQ(test::evaluate(intro, channels), "\"mw\"");
  }

  // When the intro has gone nothing holds its page any more; the Studio's page keeps its
  // process.
  program.controller().introOverlay().endIntro();
  ASSERT_TRUE(test::spinUntil([&] { return program.webViews().size() == 1; }));
  EXPECT_TRUE(test::spinUntil([&] { return released; }));
  EXPECT_EQ(webProcesses(), 1);
}

bool passesInputThrough(GtkWidget* widget) {
  gboolean through = FALSE;
  gtk_container_child_get(GTK_CONTAINER(gtk_widget_get_parent(widget)), widget, "pass-through",
                          &through, nullptr);
  return through;
}

TEST(DesktopIntro, TheIntroTakesNoInputBeforeItsCardIsOnScreen) {
  test::InProcessProgram program;
  program.buildWindow();  // no server search: nothing ends the intro early
  program.controller().mainView().web().loadHTMLString("<body style='margin:0;background:rgb(10,128,64)'></body>");
  auto views = program.webViews();
  ASSERT_EQ(views.size(), 2u);
  GtkWidget* over = GTK_WIDGET(otherView(program));

  // Clicks and keys reach the Studio while the intro has nothing on screen...
  EXPECT_TRUE(passesInputThrough(over));
  // ...and the intro takes them only once its card is there to be seen.
  ASSERT_TRUE(test::spinUntil([&] { return !passesInputThrough(over); }, 30s));
  const std::array<int, 3> centre =
      test::colourShownAt(over, gtk_widget_get_allocated_width(over) / 2,
                          gtk_widget_get_allocated_height(over) / 2);
  EXPECT_NE(centre, (std::array<int, 3>{10, 128, 64}));
  EXPECT_NE(centre, (std::array<int, 3>{-1, -1, -1}));
}

TEST(DesktopIntro, TheStudioShowsThroughWhereTheIntroPaintsNothing) {
  test::InProcessProgram program;
  program.buildWindow();  // no server search: nothing ends the intro early
  // A page of one plain colour beneath the intro stands in for the Studio.
  program.controller().mainView().web().loadHTMLString("<body style='margin:0;background:rgb(10,128,64)'></body>");
  WebKitWebView* main = program.mainWebView();
  auto views = program.webViews();
  ASSERT_EQ(views.size(), 2u);
  WebKitWebView* intro = otherView(program);
  PageChannel channel(intro);
  ASSERT_TRUE(test::spinUntil([&] { return !channel.messages.empty(); }, 30s));
  ASSERT_EQ(channel.messages[0], "start");
  // The page would end itself a few seconds from now; on a busy machine that can come before
  // anything has been drawn. Left without its end message, it stays until the app's deadline.
  const std::string silence =
      "window.webkit.messageHandlers.mw.postMessage = function () {};"
      "!String(window.webkit.messageHandlers.mw.postMessage).includes('native code')";
  ASSERT_EQ(test::evaluate(intro, silence), "true");

  const std::array<int, 3> studio{10, 128, 64};
  GtkWidget* over = GTK_WIDGET(intro);
  auto corner = [&] { return test::colourShownAt(over, 8, 8); };
  auto centre = [&] {
    return test::colourShownAt(over, gtk_widget_get_allocated_width(over) / 2,
                               gtk_widget_get_allocated_height(over) / 2);
  };
  // Around the intro's plate the page beneath is seen; the plate itself covers it.
  EXPECT_TRUE(test::spinUntil([&] { return corner() == studio && centre() != studio; }))
      << "corner " << corner()[0] << "," << corner()[1] << "," << corner()[2] << " centre "
      << centre()[0] << "," << centre()[1] << "," << centre()[2];

  // The intro keeps covering the whole content when the window changes size.
  gtk_window_resize(program.window(), 1000, 700);
  EXPECT_TRUE(
      test::spinUntil([&] { return gtk_widget_get_allocated_width(GTK_WIDGET(main)) == 1000; }));
  test::spinFor(100ms);
  EXPECT_EQ(gtk_widget_get_allocated_width(over), gtk_widget_get_allocated_width(GTK_WIDGET(main)));
  EXPECT_EQ(gtk_widget_get_allocated_height(over),
            gtk_widget_get_allocated_height(GTK_WIDGET(main)));
}

}  // namespace
}  // namespace mw
