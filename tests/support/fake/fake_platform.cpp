/*
 * Implements deterministic fakes of the platform services, driven by a virtual clock rather than
 * real time. FakeMainQueue holds tasks stamped with a due time and a sequence number; advance
 * repeatedly takes the earliest due task, moves the clock to it and runs it, so tasks posted while
 * running are picked up too when their time falls inside the step. The cookie store, view
 * animations and repeating timers deliver results only through that queue, so nothing they report
 * happens until a test runs it. Most fakes append a text line to the shared CallLog, and
 * FakeWebView's simulation methods call the navigation delegate directly and synchronously.
 */
#include "support/fake/fake_platform.h"

#include <algorithm>
#include <cstdlib>
#include <stdexcept>

namespace mw::fake {

// The scan starts at `from`; a `from` at or past the end returns -1. For example, with calls
// {"a","b","a"}, find("a", 1) returns 2.
int CallLog::find(const std::string& call, std::size_t from) const {
  for (std::size_t i = from; i < calls.size(); ++i)
    if (calls[i] == call) return static_cast<int>(i);
  return -1;
}

std::size_t CallLog::count(const std::string& call) const {
  return static_cast<std::size_t>(std::count(calls.begin(), calls.end(), call));
}

// ---- main queue ----

void FakeMainQueue::post(Task task) {
  std::lock_guard lock(mutex_);
  // A task posted for now is due at the current virtual time, and its sequence number keeps tasks
  // with equal due times in posting order.
  entries_.push_back({now_, seq_++, std::move(task)});
}

void FakeMainQueue::postAfter(double seconds, Task task) {
  std::lock_guard lock(mutex_);
  // Negative delays are clamped to zero, so nothing becomes due before the current time;
  // postAfter(-2) at time 5 is due at 5.
  entries_.push_back({now_ + std::max(0.0, seconds), seq_++, std::move(task)});
}

namespace {
// A repeating timer built from one-shot postAfter entries, where each tick posts the next one.
class FakeTimer : public Timer, public std::enable_shared_from_this<FakeTimer> {
 public:
  FakeTimer(FakeMainQueue& queue, double interval, MainQueue::Task tick)
      : queue_(queue), interval_(interval), tick_(std::move(tick)) {}
  void invalidate() override { valid_ = false; }
  bool isValid() const override { return valid_; }
  void arm() {
    // The queued task holds only a weak pointer, so once the caller drops the returned shared_ptr
    // the pending tick finds nothing and the chain stops.
    std::weak_ptr<FakeTimer> weak = shared_from_this();
    queue_.postAfter(interval_, [weak] {
      auto self = weak.lock();
      // invalidate leaves the already queued entry in place, and it does nothing when it comes
      // due. Re-arming before the tick means an interval-1 timer armed at 0 fires at 1, 2 and 3
      // within a single advance(3.5).
      if (!self || !self->valid_) return;
      self->arm();  // the next tick is due one interval after this one, as a run loop does
      self->tick_();
    });
  }

 private:
  FakeMainQueue& queue_;
  double interval_;
  MainQueue::Task tick_;
  bool valid_ = true;
};
}  // namespace

std::shared_ptr<Timer> FakeMainQueue::scheduleRepeating(double seconds, Task tick) {
  auto timer = std::make_shared<FakeTimer>(*this, seconds, std::move(tick));
  // arm uses shared_from_this, so it can only run once a shared_ptr owns the timer, not inside the
  // constructor. The first tick comes one interval after scheduling, not at once.
  timer->arm();
  return timer;
}

// Picks the entry with the lowest due time at or below `limit`, breaking ties by the lowest
// sequence number, and removes it under the lock. The task itself runs after the lock is released,
// so it may post again.
bool FakeMainQueue::popDue(double limit, Entry& out) {
  std::lock_guard lock(mutex_);
  auto best = entries_.end();
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (it->due > limit) continue;
    if (best == entries_.end() || it->due < best->due ||
        (it->due == best->due && it->seq < best->seq))
      best = it;
  }
  if (best == entries_.end()) return false;
  out = std::move(*best);
  entries_.erase(best);
  return true;
}

// Runs only what is due at the current time, including tasks those tasks post for now, but nothing
// scheduled later.
void FakeMainQueue::runPending() { advance(0); }

void FakeMainQueue::advance(double seconds) {
  const double target = now_ + seconds;
  Entry entry;
  // The small slack lets a task whose due time differs from the target only by floating-point
  // rounding still run in this call.
  while (popDue(target + 1e-9, entry)) {
    // The clock steps to each task's due time before that task runs. For example, in advance(5), a
    // task due at 2 that calls postAfter(1) gets due time 3 and also runs in the same advance.
    now_ = std::max(now_, entry.due);
    entry.task();
  }
  // After the due tasks are done, the clock lands on the target even if no task was due exactly
  // then.
  now_ = std::max(now_, target);
}

std::size_t FakeMainQueue::pendingCount() const {
  std::lock_guard lock(mutex_);
  // The count includes leftover ticks of invalidated or released timers until they come due.
  return entries_.size();
}

// ---- application ----

void FakeApplication::setDelegate(ApplicationDelegate* d) {
  log_.add("app.setDelegate");
  delegate = d;
}

int FakeApplication::run() {
  log_.add("app.run");
  // There is no event loop: the delegate's launch callback runs synchronously and run returns 0 at
  // once. Work that launch posts stays queued until the test runs the queue, as
  // FakeController::launch does.
  if (delegate) delegate->applicationDidFinishLaunching();
  return 0;
}

void FakeApplication::terminate() {
  log_.add("app.terminate");
  terminated = true;
  // The loop ends at once here; the real application tells its delegate once it has.
  if (delegate) delegate->applicationWillTerminate();
}

void FakeApplication::activateIgnoringOtherApps() {
  log_.add("app.activate");
  active = true;
}

void FakeApplication::setMainWindow(Window* window) {
  log_.add("app.setMainWindow");
  mainWindow = window;
}

void FakeApplication::setMainMenu(const MenuBar& menu, MenuTarget& target) {
  log_.add("app.setMainMenu");
  mainMenu = menu;
  // The menu is copied, but only a pointer to the target is kept, so the target must outlive its
  // use here.
  menuTarget = &target;
}

void FakeApplication::showAboutPanel(const AboutPanel& panel) {
  log_.add("app.showAboutPanel");
  aboutPanel = panel;
}

// ---- cookie store ----

void FakeCookieStore::getAllCookies(std::function<void(std::optional<std::vector<Cookie>>)> done) {
  // The call is logged now, while the callback waits for the queue to run.
  log_.add("cookies.getAllCookies");
  // The list is taken when the store answers, on the main queue, as a real store does.
  queue_.post([this, done = std::move(done)] {
    // listingFails is read when the answer runs, so setting it after the call still takes effect.
    if (listingFails)
      done(std::nullopt);
    else
      done(cookies);
  });
}

void FakeCookieStore::setCookie(const Cookie& cookie, std::function<void(bool)> done) {
  log_.add("cookies.setCookie");
  queue_.post([this, cookie, done = std::move(done)] {
    // When writes fail, the store is unchanged and no observer is told.
    if (writesFail) {
      done(false);
      return;
    }
    put(cookie);
    done(true);
  });
}

void FakeCookieStore::put(const Cookie& cookie) {
  // A cookie matching on name, domain and path replaces the existing one; the same name with
  // another path is added as a second entry.
  auto same = [&](const Cookie& c) {
    return c.name == cookie.name && c.domain == cookie.domain && c.path == cookie.path;
  };
  auto it = std::find_if(cookies.begin(), cookies.end(), same);
  if (it != cookies.end())
    *it = cookie;
  else
    cookies.push_back(cookie);
  notifyObservers();
}

void FakeCookieStore::erase(const std::string& name, const std::string& domain) {
  // Only name and domain are matched, so every path is removed. Observers are notified even when
  // nothing matched.
  std::erase_if(cookies, [&](const Cookie& c) { return c.name == name && c.domain == domain; });
  notifyObservers();
}

void FakeCookieStore::addObserver(CookieStoreObserver* observer) { observers.push_back(observer); }

void FakeCookieStore::removeObserver(CookieStoreObserver* observer) {
  std::erase(observers, observer);
}

void FakeCookieStore::notifyObservers() {
  // Each change posts its own notice, so two puts give two callbacks once the queue runs, and none
  // arrive before that.
  queue_.post([this] {
    // The loop runs over a copy so that observers added or removed inside a callback do not
    // disturb it. The check against the live list skips any observer removed before its turn.
    auto current = observers;
    for (auto* observer : current)
      if (std::find(observers.begin(), observers.end(), observer) != observers.end())
        observer->cookiesDidChange(*this);
  });
}

// ---- views ----

void FakeView::animate(double a, double seconds, std::function<void()> done) {
  log_.add(name_ + ".animateAlpha");
  // Alpha keeps its old value until the virtual clock reaches the end, and even a zero duration
  // needs the queue to run.
  queue_.postAfter(seconds, [this, a, done = std::move(done)] {
    alpha = a;
    done();
  });
}

void FakeWebView::addScriptMessageHandler(ScriptMessageHandler& handler, const std::string& n,
                                          ScriptWorld world) {
  log_.add(name_ + ".addScriptMessageHandler " + n);
  // Adding a handler under an existing name replaces both the handler and its world.
  handlers[n] = &handler;
  handlerWorlds[n] = world;
}

void FakeWebView::addUserScript(const std::string& source, ScriptWorld world,
                                ScriptInjection injection) {
  log_.add(name_ + ".addUserScript");
  userScripts.push_back({source, world, injection});
}

bool FakeWebView::startDownload(const std::string& url) {
  log_.add(name_ + ".startDownload " + url);
  // Without a navigation delegate, a download is refused.
  return navigationDelegate && navigationDelegate->decideDownload(*this, url);
}

void FakeWebView::removeScriptMessageHandler(const std::string& n) {
  log_.add(name_ + ".removeScriptMessageHandler " + n);
  handlers.erase(n);
  handlerWorlds.erase(n);
}

void FakeWebView::setNavigationDelegate(NavigationDelegate* d) {
  log_.add(name_ + ".setNavigationDelegate");
  navigationDelegate = d;
}

void FakeWebView::setUIDelegate(UIDelegate* d) {
  log_.add(name_ + ".setUIDelegate");
  uiDelegate = d;
}

void FakeWebView::setAllowsBackForwardNavigationGestures(bool allow) {
  log_.add(name_ + ".setAllowsBackForwardNavigationGestures");
  backForwardGestures = allow;
}

void FakeWebView::setDrawsBackground(bool draws) {
  log_.add(name_ + ".setDrawsBackground");
  drawsBackground = draws;
}

void FakeWebView::setBackgroundToWindowColor() {
  log_.add(name_ + ".setBackgroundToWindowColor");
  windowColorBackground = true;
}

void FakeWebView::showPictureUntilFirstFrame(const PagePicture& shown) {
  log_.add(name_ + ".showPictureUntilFirstFrame");
  picture = shown;
}

void FakeWebView::loadHTMLString(const std::string& html) {
  log_.add(name_ + ".loadHTMLString");
  htmlLoads.push_back(html);
  currentUrl = "about:blank";
}

void FakeWebView::loadRequest(const std::string& url, CachePolicy policy, double timeout) {
  log_.add(name_ + ".loadRequest " + url);
  requests.push_back({url, policy, timeout});
  currentUrl = url;
}

void FakeWebView::loadFileURL(const std::filesystem::path& file,
                              const std::filesystem::path& readAccess) {
  log_.add(name_ + ".loadFileURL");
  fileLoad = {file, readAccess};
  currentUrl = "file://" + file.string();
}

void FakeWebView::evaluateJavaScript(const std::string& script, ScriptWorld world) {
  log_.add(name_ + ".evaluateJavaScript " + script);
  // scripts and scriptWorlds grow together, so equal indexes pair each script with its world.
  scripts.push_back(script);
  scriptWorlds.push_back(world);
}

void FakeWebView::finishNavigation() {
  // This neither logs nor changes the address.
  if (navigationDelegate) navigationDelegate->didFinishNavigation(*this);
}

bool FakeWebView::failNavigation(const std::string& url, LoadFailure reason) {
  log_.add(name_ + ".failNavigation " + url);
  // The address is set before the delegate runs, so a delegate reading url() sees the failed
  // address.
  currentUrl = url;
  return navigationDelegate &&
         navigationDelegate->didFailNavigation(*this, NavigationError{url, reason, "simulated"});
}

bool FakeWebView::answer(const std::string& url, int status) {
  log_.add(name_ + ".answer " + url + " " + std::to_string(status));
  // With no delegate, the page counts as shown. On Cancel, the return value of didFailNavigation
  // is ignored and currentUrl keeps its old value.
  if (navigationDelegate &&
      navigationDelegate->decideResponsePolicy(*this, NavigationResponse{url, status}) ==
          NavigationDecision::Cancel) {
    navigationDelegate->didFailNavigation(
        *this, NavigationError{url, LoadFailure::Cancelled, "Frame load interrupted", url});
    return false;
  }
  currentUrl = url;
  return true;
}

bool FakeWebView::redirect(const std::string& from, const std::string& to) {
  log_.add(name_ + ".redirect " + from + " " + to);
  NavigationAction action;
  action.url = to;
  action.redirect = true;
  // The action is marked as a redirect to `to`. On Cancel, the error reports `to` as the failing
  // address and `from` as its last field.
  if (navigationDelegate &&
      navigationDelegate->decidePolicy(*this, action) == NavigationDecision::Cancel) {
    navigationDelegate->didFailNavigation(
        *this, NavigationError{to, LoadFailure::Cancelled, "Frame load interrupted", from});
    return false;
  }
  currentUrl = to;
  return true;
}

void FakeWebView::terminateWebContentProcess() {
  log_.add(name_ + ".terminateWebContentProcess");
  if (navigationDelegate) navigationDelegate->webContentProcessDidTerminate(*this);
}

void FakeWebView::postMessage(const std::string& channel, const nlohmann::json& body) {
  auto it = handlers.find(channel);
  // Messages on channels without a handler are dropped, and a handler is called synchronously
  // rather than through the queue.
  if (it == handlers.end()) return;
  it->second->didReceiveScriptMessage(*this, ScriptMessage{channel, body});
}

bool FakeContainerView::paintLayerWithWindowBackground() {
  log_.add(name_ + ".paintLayerWithWindowBackground");
  // A test can set hasLayer to false to make painting report failure.
  return hasLayer;
}

namespace {
std::string viewName(View& view) {
  // Views that are not fake views are logged as "?".
  auto* fake = dynamic_cast<FakeView*>(&view);
  return fake ? fake->name() : "?";
}
}  // namespace

void FakeContainerView::addFillingSubview(View& view) {
  log_.add(name_ + ".addFillingSubview " + viewName(view));
  subviews.push_back(&view);
}

void FakeContainerView::removeSubview(View& view) {
  log_.add(name_ + ".removeSubview " + viewName(view));
  // Every occurrence of the view pointer is removed.
  std::erase(subviews, &view);
}

void FakeWindow::setTitle(const std::string& t) {
  log_.add("window.setTitle " + t);
  title = t;
}

void FakeWindow::setTitlebarAppearsTransparent(bool transparent) {
  // These setters only log; nothing is stored.
  log_.add(std::string("window.setTitlebarAppearsTransparent ") + (transparent ? "yes" : "no"));
}

void FakeWindow::setTitleHidden(bool hidden) {
  log_.add(std::string("window.setTitleHidden ") + (hidden ? "yes" : "no"));
}

void FakeWindow::setBackgroundColor(Color color) {
  log_.add("window.setBackgroundColor");
  background = color;
}

void FakeWindow::setMinSize(double w, double h) {
  // Sizes are truncated to int in the log, so 800.7 is written as "800".
  log_.add("window.setMinSize " + std::to_string(int(w)) + "x" + std::to_string(int(h)));
}

void FakeWindow::setContentView(ContainerView& container) {
  log_.add("window.setContentView");
  content = &container;
}

void FakeWindow::setFrameAutosaveName(const std::string& n) {
  log_.add("window.setFrameAutosaveName " + n);
}

void FakeWindow::setReleasedWhenClosed(bool released) {
  log_.add("window.setReleasedWhenClosed");
  releasedWhenClosed = released;
}

void FakeWindow::makeKeyAndOrderFront() {
  log_.add("window.makeKeyAndOrderFront");
  visible = true;
}

std::unique_ptr<WebView> FakeViewFactory::makeWebView(const WebViewOptions& options) {
  // The first web view is named "web". On the second call the post-increment leaves webViewsMade
  // at 2, so it is named "intro1", and the third "intro2".
  const std::string name = webViewsMade++ == 0 ? "web" : "intro" + std::to_string(webViewsMade - 1);
  log_.add("makeWebView " + name);
  return std::make_unique<FakeWebView>(log_, queue_, name, options, store_);
}

std::unique_ptr<Window> FakeViewFactory::makeWindow(double width, double height) {
  log_.add("makeWindow " + std::to_string(int(width)) + "x" + std::to_string(int(height)));
  return std::make_unique<FakeWindow>(log_, width, height);
}

std::unique_ptr<ContainerView> FakeViewFactory::makeContainerView(double width, double height) {
  log_.add("makeContainerView " + std::to_string(int(width)) + "x" + std::to_string(int(height)));
  // The size only appears in the log, and every container is named "container".
  return std::make_unique<FakeContainerView>(log_, queue_, "container");
}

// ---- settings, bundle, environment ----

std::optional<bool> FakeDefaults::boolForKey(const std::string& key) const {
  auto it = values.find(key);
  if (it == values.end()) return std::nullopt;
  // A string stored under the key gives nullopt, just as a missing key does.
  if (auto* b = std::get_if<bool>(&it->second)) return *b;
  return std::nullopt;
}

std::optional<InfoValue> FakeBundle::infoValue(const std::string& key) const {
  auto it = info.find(key);
  if (it == info.end()) return std::nullopt;
  return it->second;
}

std::optional<std::filesystem::path> FakeBundle::resource(const std::string& name,
                                                          const std::string& extension) const {
  // Resources are keyed by "name.ext", so resource("intro", "html") looks up "intro.html".
  auto it = resources.find(name + "." + extension);
  if (it == resources.end()) return std::nullopt;
  return it->second;
}

std::filesystem::path FakeBundle::helperTool(const std::string& name) const {
  // The path is built without checking that the file exists.
  return toolsDir / name;
}

FakeEnvironment::FakeEnvironment(const FakeMainQueue& queue) : queue_(queue) {
  std::string pattern = (std::filesystem::temp_directory_path() / "mw-home-XXXXXX").string();
  // mkdtemp rewrites the XXXXXX in place in the string's buffer. On failure the constructor
  // throws, so no test runs without a home folder.
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  home = pattern;
}

FakeEnvironment::~FakeEnvironment() {
  std::error_code ignored;
  // The error_code overload keeps a removal failure from throwing out of the destructor.
  std::filesystem::remove_all(home, ignored);
}

// The wall clock follows the virtual one, so advance(60) adds 60 to now().
double FakeEnvironment::now() const { return epoch + queue_.now(); }

// ---- network, processes, dialogs, desktop ----

void FakeHttpLoader::send(HttpRequest request, Completion completion) {
  std::lock_guard lock(mutex_);
  if (log) log->add("http.send " + request.url);
  // `sent` keeps every request, while `pending` keeps only those not yet answered.
  sent.push_back(request);
  pending.push_back({std::move(request), std::move(completion)});
}

bool FakeHttpLoader::respond(const std::string& url, HttpResult response) {
  Completion completion;
  {
    std::lock_guard lock(mutex_);
    auto it = std::find_if(pending.begin(), pending.end(),
                           [&](const Pending& p) { return p.request.url == url; });
    if (it == pending.end()) return false;
    // The completion is moved out under the lock and called after the lock is released, so it may
    // send a new request. Requests for the same URL are answered oldest first, in sending order.
    completion = std::move(it->completion);
    pending.erase(it);
  }
  completion(std::move(response));
  return true;
}

std::vector<FakeHttpLoader::Pending> FakeHttpLoader::takeAll() {
  std::lock_guard lock(mutex_);
  // Hands over every unanswered request without calling its completion; `sent` is left intact.
  return std::exchange(pending, {});
}

std::size_t FakeHttpLoader::pendingFor(const std::string& url) const {
  std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(std::count_if(
      pending.begin(), pending.end(), [&](const Pending& p) { return p.request.url == url; }));
}

int FakeProcessRunner::run(const std::string& program, const std::vector<std::string>& arguments) {
  std::string call = "run " + program;
  for (const auto& a : arguments) call += " " + a;
  log_.add(call);
  runs.push_back(arguments);
  // onRun runs synchronously before the status is returned.
  if (onRun) onRun(arguments);
  return status;
}

int FakeAlerts::runModal(const AlertSpec& alert) {
  log_.add("alerts.runModal " + alert.messageText);
  shown.push_back(alert);
  // Every alert gets the same configured answer.
  return answer;
}

bool FakeWorkspace::openURL(const std::string& url) {
  log_.add("workspace.openURL " + url);
  opened.push_back(url);
  return opens;
}

bool FakeWorkspace::launchApplication(const std::string& desktopEntry) {
  log_.add("workspace.launchApplication " + desktopEntry);
  launched.push_back(desktopEntry);
  // Every launch is recorded, even for an entry not in the list, but it reports success only when
  // the entry is listed.
  return std::find(installedApplications.begin(), installedApplications.end(), desktopEntry) !=
         installedApplications.end();
}

void FakeDockTile::setBadgeLabel(const std::optional<std::string>& label) {
  badge = label;
  // Every call is counted, including one that repeats the current label.
  ++changes;
}

bool FakeSound::play() {
  // A failed play leaves `playing` as it was.
  if (playFails) return false;
  playing = true;
  return true;
}

void FakeSound::stop() {
  playing = false;
  // Every stop is counted, even when nothing was playing.
  ++stops;
}

std::shared_ptr<Sound> FakeSoundFactory::load(const std::filesystem::path&) {
  // A failed load records nothing in `made`. The playFails flag is copied at load time, so
  // changing it later does not affect sounds already made.
  if (loadFails) return nullptr;
  auto sound = std::make_shared<FakeSound>();
  sound->playFails = playFails;
  made.push_back(sound);
  return sound;
}

FakePlatform::FakePlatform() = default;
FakePlatform::~FakePlatform() = default;

}  // namespace mw::fake
