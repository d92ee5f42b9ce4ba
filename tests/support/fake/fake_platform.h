#pragma once

// Deterministic fakes of every platform service, with a virtual clock. Each fake records what
// was asked of it in one shared, ordered call log so a test can assert the exact sequence.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "platform/platform.h"

namespace mw::fake {

using namespace mw::platform;

// The ordered record of platform calls, shared by all fakes of one FakePlatform.
struct CallLog {
  std::vector<std::string> calls;
  void add(std::string call) { calls.push_back(std::move(call)); }
  // Index of the first call equal to `call` at or after `from`, or -1.
  int find(const std::string& call, std::size_t from = 0) const;
  bool has(const std::string& call) const { return find(call) >= 0; }
  std::size_t count(const std::string& call) const;
  void clear() { calls.clear(); }
};

class FakeMainQueue : public MainQueue {
 public:
  void post(Task task) override;
  void postAfter(double seconds, Task task) override;
  std::shared_ptr<Timer> scheduleRepeating(double seconds, Task tick) override;
  Poster poster() override { return relay_.poster(); }

  // Runs every task that is due now, including tasks they post for now.
  void runPending();
  // Moves the clock forward, running each task when its time comes, in time order.
  void advance(double seconds);
  double now() const { return now_; }
  std::size_t pendingCount() const;

 private:
  struct Entry {
    double due;
    std::uint64_t seq;
    Task task;
  };
  bool popDue(double limit, Entry& out);

  mutable std::mutex mutex_;
  std::vector<Entry> entries_;
  std::uint64_t seq_ = 0;
  double now_ = 0;
  PostRelay relay_{*this};  // last: closed before the entries go
};

class FakeApplication : public Application {
 public:
  explicit FakeApplication(CallLog& log) : log_(log) {}
  void setDelegate(ApplicationDelegate* delegate) override;
  void setActivationPolicyRegular() override { log_.add("app.setActivationPolicyRegular"); }
  int run() override;
  void terminate() override;
  void activateIgnoringOtherApps() override;
  bool isActive() const override { return active; }
  void setMainWindow(Window* window) override;
  void setMainMenu(const MenuBar& menu, MenuTarget& target) override;
  void showAboutPanel(const AboutPanel& panel) override;
  void requestNotificationPermission() override { log_.add("app.requestNotificationPermission"); }

  ApplicationDelegate* delegate = nullptr;
  Window* mainWindow = nullptr;
  bool active = false;
  bool terminated = false;
  std::optional<MenuBar> mainMenu;
  MenuTarget* menuTarget = nullptr;
  std::optional<AboutPanel> aboutPanel;

 private:
  CallLog& log_;
};

class FakeCookieStore : public CookieStore {
 public:
  FakeCookieStore(CallLog& log, FakeMainQueue& queue) : log_(log), queue_(queue) {}
  void getAllCookies(std::function<void(std::optional<std::vector<Cookie>>)> done) override;
  void setCookie(const Cookie& cookie, std::function<void(bool)> done) override;
  void addObserver(CookieStoreObserver* observer) override;
  void removeObserver(CookieStoreObserver* observer) override;

  // Changes the store as a page or server would, telling the observers.
  void put(const Cookie& cookie);
  void erase(const std::string& name, const std::string& domain);

  std::vector<Cookie> cookies;
  std::vector<CookieStoreObserver*> observers;
  // A store that cannot list its cookies, or refuses new ones, as a broken engine would.
  bool listingFails = false;
  bool writesFail = false;

 private:
  void notifyObservers();
  CallLog& log_;
  FakeMainQueue& queue_;
};

// What the fake views share: a name for the call log and the animated opacity.
class FakeView {
 public:
  FakeView(CallLog& log, FakeMainQueue& queue, std::string name)
      : log_(log), queue_(queue), name_(std::move(name)) {}
  virtual ~FakeView() = default;
  // The animation completes on the virtual clock after `seconds`.
  void animate(double alpha, double seconds, std::function<void()> done);
  const std::string& name() const { return name_; }
  double alpha = 1.0;

 protected:
  CallLog& log_;
  FakeMainQueue& queue_;
  std::string name_;
};

class FakeWebView : public WebView, public FakeView {
 public:
  FakeWebView(CallLog& log, FakeMainQueue& queue, std::string name, WebViewOptions options,
              FakeCookieStore& store)
      : FakeView(log, queue, std::move(name)), options(options), store_(store) {}
  void animateAlpha(double a, double seconds, std::function<void()> done) override {
    animate(a, seconds, std::move(done));
  }
  CookieStore& cookieStore() override { return store_; }
  void addScriptMessageHandler(ScriptMessageHandler& handler, const std::string& name,
                               ScriptWorld world) override;
  void addUserScript(const std::string& source, ScriptWorld world,
                     ScriptInjection injection) override;
  void removeScriptMessageHandler(const std::string& name) override;
  void setNavigationDelegate(NavigationDelegate* delegate) override;
  void setUIDelegate(UIDelegate* delegate) override;
  void setAllowsBackForwardNavigationGestures(bool allow) override;
  void setDrawsBackground(bool draws) override;
  void setBackgroundToWindowColor() override;
  void showPictureUntilFirstFrame(const PagePicture& card) override;
  void loadHTMLString(const std::string& html) override;
  void loadRequest(const std::string& url, CachePolicy policy, double timeoutSeconds) override;
  void loadFileURL(const std::filesystem::path& file,
                   const std::filesystem::path& readAccess) override;
  void reload() override { log_.add(name_ + ".reload"); }
  void reloadFromOrigin() override { log_.add(name_ + ".reloadFromOrigin"); }
  std::optional<std::string> url() const override { return currentUrl; }
  void evaluateJavaScript(const std::string& script, ScriptWorld world) override;

  // Simulations of what the engine would do.
  void finishNavigation();
  void postMessage(const std::string& channel, const nlohmann::json& body);
  // A main-frame load of `url` fails; returns whether the delegate showed a page of its own.
  bool failNavigation(const std::string& url, LoadFailure reason);
  // The main frame's page at `url` answers with `status`. Returns whether it was shown; when
  // the delegate refuses it, its load fails as cancelled, as the engine ends it, and the view
  // keeps its address.
  bool answer(const std::string& url, int status);
  // The server sends a main-frame load of `from` on to `to`. Returns whether it was followed;
  // when the delegate refuses it, the load fails as cancelled at `to`, the view keeping its
  // address.
  bool redirect(const std::string& from, const std::string& to);
  // The view's web content process dies.
  void terminateWebContentProcess();
  // A page starts a download; returns whether the delegate let it go on.
  bool startDownload(const std::string& url);

  WebViewOptions options;
  std::map<std::string, ScriptMessageHandler*> handlers;
  std::map<std::string, ScriptWorld> handlerWorlds;
  struct UserScript {
    std::string source;
    ScriptWorld world;
    ScriptInjection injection;
  };
  std::vector<UserScript> userScripts;
  NavigationDelegate* navigationDelegate = nullptr;
  UIDelegate* uiDelegate = nullptr;
  std::optional<bool> backForwardGestures;
  std::optional<bool> drawsBackground;
  bool windowColorBackground = false;
  std::optional<PagePicture> picture;
  std::vector<std::string> htmlLoads;
  std::optional<std::string> currentUrl;
  struct Request {
    std::string url;
    CachePolicy policy;
    double timeout;
  };
  std::vector<Request> requests;
  std::optional<std::pair<std::filesystem::path, std::filesystem::path>> fileLoad;
  std::vector<std::string> scripts;
  std::vector<ScriptWorld> scriptWorlds;  // the world each script ran in

 private:
  FakeCookieStore& store_;
};

class FakeContainerView : public ContainerView, public FakeView {
 public:
  using FakeView::FakeView;
  void animateAlpha(double a, double seconds, std::function<void()> done) override {
    animate(a, seconds, std::move(done));
  }
  bool paintLayerWithWindowBackground() override;
  void addFillingSubview(View& view) override;
  void removeSubview(View& view) override;
  void showBanner(const Banner& b) override {
    log_.add(name_ + ".showBanner " + b.text);
    banner = b;
  }
  void hideBanner() override {
    if (banner) log_.add(name_ + ".hideBanner");
    banner.reset();
  }
  std::vector<View*> subviews;
  std::optional<Banner> banner;
  bool hasLayer = true;
};

class FakeWindow : public Window {
 public:
  FakeWindow(CallLog& log, double width, double height) : width(width), height(height), log_(log) {}
  void setTitle(const std::string& t) override;
  void setTitlebarAppearsTransparent(bool transparent) override;
  void setTitleHidden(bool hidden) override;
  void setBackgroundColor(Color color) override;
  void setMinSize(double w, double h) override;
  void setContentView(ContainerView& container) override;
  ContainerView* contentView() override { return content; }
  void center() override { log_.add("window.center"); }
  void setFrameAutosaveName(const std::string& name) override;
  void setReleasedWhenClosed(bool released) override;
  void makeKeyAndOrderFront() override;
  bool isVisible() const override { return visible; }
  void close() { visible = false; }

  double width, height;
  std::string title;
  Color background;
  ContainerView* content = nullptr;
  bool visible = false;
  std::optional<bool> releasedWhenClosed;

 private:
  CallLog& log_;
};

class FakeViewFactory : public ViewFactory {
 public:
  FakeViewFactory(CallLog& log, FakeMainQueue& queue, FakeCookieStore& store)
      : log_(log), queue_(queue), store_(store) {}
  std::unique_ptr<WebView> makeWebView(const WebViewOptions& options) override;
  std::unique_ptr<Window> makeWindow(double width, double height) override;
  std::unique_ptr<ContainerView> makeContainerView(double width, double height) override;
  int webViewsMade = 0;

 private:
  CallLog& log_;
  FakeMainQueue& queue_;
  FakeCookieStore& store_;
};

class FakeDefaults : public Defaults {
 public:
  std::optional<bool> boolForKey(const std::string& key) const override;
  void setBool(const std::string& key, bool value) override { values[key] = value; }
  std::optional<std::string> windowFrame(const std::string& name) const override {
    auto it = frames.find(name);
    if (it == frames.end()) return std::nullopt;
    return it->second;
  }
  void setWindowFrame(const std::string& name, const std::string& frame) override {
    frames[name] = frame;
  }
  std::map<std::string, std::variant<bool, std::string>> values;
  std::map<std::string, std::string> frames;
};

class FakeBundle : public Bundle {
 public:
  std::optional<InfoValue> infoValue(const std::string& key) const override;
  std::optional<std::string> identifier() const override { return bundleIdentifier; }
  std::optional<std::filesystem::path> resource(const std::string& name,
                                                const std::string& extension) const override;
  std::filesystem::path helperTool(const std::string& name) const override;

  void setString(const std::string& key, const std::string& value) {
    info[key] = InfoValue{InfoValue::Kind::String, value};
  }
  void setOther(const std::string& key) { info[key] = InfoValue{InfoValue::Kind::Other, {}}; }

  std::map<std::string, InfoValue> info;
  std::optional<std::string> bundleIdentifier = "app.marlwick.studio";
  std::map<std::string, std::filesystem::path> resources;  // "name.ext" -> file
  std::filesystem::path toolsDir = "/nonexistent/libexec";
};

// A temporary home folder, removed with the environment.
class FakeEnvironment : public Environment {
 public:
  explicit FakeEnvironment(const FakeMainQueue& queue);
  ~FakeEnvironment() override;
  std::filesystem::path homeDirectory() const override { return home; }
  std::uint32_t userId() const override { return uid; }
  std::vector<std::string> arguments() const override { return args; }
  double now() const override;
  bool loopbackPortHeldByOtherUser(const std::string& host, int port) const override {
    return foreignListeners.count({host, port}) > 0;
  }

  std::filesystem::path home;
  std::uint32_t uid = 501;
  // The loopback hosts and ports where another user's program listens, as the host is asked.
  std::set<std::pair<std::string, int>> foreignListeners;
  std::vector<std::string> args{"marlwick-studio"};
  double epoch = 1'800'000'000.0;  // the wall clock at virtual time zero

 private:
  const FakeMainQueue& queue_;
};

class FakeHttpLoader : public HttpLoader {
 public:
  void send(HttpRequest request, Completion completion) override;
  struct Pending {
    HttpRequest request;
    Completion completion;
  };
  // Completes the oldest request for `url` (as the loader thread would); false if none.
  // HttpResult::failed(HttpFailure::ForeignListener) answers as a port held by another user.
  bool respond(const std::string& url, HttpResult response);
  std::vector<Pending> takeAll();
  std::size_t pendingFor(const std::string& url) const;

  std::vector<HttpRequest> sent;
  std::vector<Pending> pending;
  // When set, each request is also recorded in the call log as "http.send <url>", so a test
  // can see where it falls among the other platform calls.
  CallLog* log = nullptr;

 private:
  mutable std::mutex mutex_;
};

class FakeProcessRunner : public ProcessRunner {
 public:
  explicit FakeProcessRunner(CallLog& log) : log_(log) {}
  int run(const std::string& program, const std::vector<std::string>& arguments) override;
  std::vector<std::vector<std::string>> runs;
  int status = 0;
  // Runs while the tool "runs", so a test can look at the files as the tool would see them.
  std::function<void(const std::vector<std::string>&)> onRun;

 private:
  CallLog& log_;
};

class FakeAlerts : public Alerts {
 public:
  explicit FakeAlerts(CallLog& log) : log_(log) {}
  int runModal(const AlertSpec& alert) override;
  std::vector<AlertSpec> shown;
  int answer = firstButtonReturn;

 private:
  CallLog& log_;
};

class FakeWorkspace : public Workspace {
 public:
  explicit FakeWorkspace(CallLog& log) : log_(log) {}
  bool openURL(const std::string& url) override;
  bool launchApplication(const std::string& desktopEntry) override;
  std::vector<std::string> opened;
  // Whether the desktop has an application that opens URLs (a browser, a file manager).
  bool opens = true;
  // Desktop entries of the applications installed here; every launch is recorded.
  std::vector<std::string> installedApplications;
  std::vector<std::string> launched;

 private:
  CallLog& log_;
};

class FakeNotifications : public Notifications {
 public:
  void add(const Notification& notification) override { posted.push_back(notification); }
  std::vector<Notification> posted;
};

class FakeDockTile : public DockTile {
 public:
  void setBadgeLabel(const std::optional<std::string>& label) override;
  std::optional<std::string> badge;
  int changes = 0;
};

class FakeSound : public Sound {
 public:
  void setVolume(float v) override { volumes.push_back(v); }
  bool play() override;
  void stop() override;
  bool isPlaying() const override { return playing; }
  double currentTime() const override { return position; }

  std::vector<float> volumes;
  bool playing = false;
  bool playFails = false;
  int stops = 0;
  double position = 0;
};

class FakeSoundFactory : public SoundFactory {
 public:
  std::shared_ptr<Sound> load(const std::filesystem::path& file) override;
  std::vector<std::shared_ptr<FakeSound>> made;
  bool loadFails = false;
  bool playFails = false;
};

// A whole fake platform. Tests usually make one per test.
struct FakePlatform {
  FakePlatform();
  ~FakePlatform();

  CallLog log;
  FakeMainQueue queue;
  FakeCookieStore cookies{log, queue};
  FakeApplication app{log};
  FakeViewFactory views{log, queue, cookies};
  FakeDefaults defaults;
  FakeBundle bundle;
  FakeEnvironment environment{queue};
  FakeHttpLoader http;
  FakeProcessRunner processes{log};
  FakeAlerts alerts{log};
  FakeWorkspace workspace{log};
  FakeNotifications notifications;
  FakeDockTile dock;
  FakeSoundFactory sounds;

  Platform platform{app,     queue,     views,     defaults,      bundle, environment, http,
                    processes, alerts, workspace, notifications, dock,   sounds};
};

}  // namespace mw::fake
