#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <utility>

#include "platform/gtk/gtk_backend.h"

namespace mw::gtk {

namespace {


platform::NavigationAction actionOf(WebKitNavigationAction* action) {
  platform::NavigationAction result;
  if (!action) return result;
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  if (const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr) result.url = uri;
  result.userGesture = webkit_navigation_action_is_user_gesture(action) != FALSE;
  result.redirect = webkit_navigation_action_is_redirect(action) != FALSE;
  return result;
}

// How many redirects the engine follows in one load before it gives up on it.
constexpr int kMostRedirects = 20;

// The name of the script world the program's own page scripts and channels live in; the
// page world is the engine's default (no name).
constexpr const char* kProgramWorld = "marlwick";

const char* worldName(platform::ScriptWorld world) {
  return world == platform::ScriptWorld::Program ? kProgramWorld : nullptr;
}

class GtkWebView : public platform::WebView, public WidgetView {
  struct Channel {
    GtkWebView* view;
    std::string name;
  };

 public:
  GtkWebView(WebEngine& engine, std::shared_ptr<platform::CookieStore> cookies,
             WebKitWebView* related)
      : cookies_(std::move(cookies)) {
    // Each web view has a user content manager of its own (its script channels), on the one
    // shared web context. A related view lives in the web content process of the view it is
    // related to: one process less, and no process start before its first frame.
    ucm_ = GObjectPtr<WebKitUserContentManager>::adopt(webkit_user_content_manager_new());
    view_ = GObjectPtr<WebKitWebView>::retain(WEBKIT_WEB_VIEW(
        related ? g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related,
                               "user-content-manager", ucm_.get(), nullptr)
                : g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", engine.context(),
                               "user-content-manager", ucm_.get(), nullptr)));
    g_signal_connect(view_.get(), "draw", G_CALLBACK(&GtkWebView::onDraw), this);
    g_signal_connect(view_.get(), "decide-policy", G_CALLBACK(&GtkWebView::onDecidePolicy), this);
    g_signal_connect(view_.get(), "create", G_CALLBACK(&GtkWebView::onCreate), this);
    g_signal_connect(view_.get(), "load-changed", G_CALLBACK(&GtkWebView::onLoadChanged), this);
    g_signal_connect(view_.get(), "script-dialog", G_CALLBACK(&GtkWebView::onScriptDialog), this);
    g_signal_connect(view_.get(), "load-failed", G_CALLBACK(&GtkWebView::onLoadFailed), this);
    g_signal_connect(view_.get(), "web-process-terminated",
                     G_CALLBACK(&GtkWebView::onWebProcessTerminated), this);
    // Downloads that do not pass through a response decision (a link with a download
    // attribute) still start on the context; this view's are stopped there.
    g_signal_connect(webkit_web_view_get_context(view_.get()), "download-started",
                     G_CALLBACK(&GtkWebView::onDownloadStarted), this);
    gtk_widget_show(GTK_WIDGET(view_.get()));
  }
  ~GtkWebView() override {
    stopTimeout();
    g_signal_handlers_disconnect_by_data(webkit_web_view_get_context(view_.get()), this);
    g_signal_handlers_disconnect_by_data(view_.get(), this);
    for (const auto& [name, channel] : channels_) unregister(name, channel);
    if (GtkWidget* parent = gtk_widget_get_parent(GTK_WIDGET(view_.get())))
      gtk_container_remove(GTK_CONTAINER(parent), GTK_WIDGET(view_.get()));
  }

  GtkWidget* widget() const override { return GTK_WIDGET(view_.get()); }
  bool showsContent() const override { return painted_; }
  WebKitWebView* webView() const { return view_.get(); }

  void animateAlpha(double alpha, double seconds, std::function<void()> done) override;

  platform::CookieStore& cookieStore() override { return *cookies_; }

  void addScriptMessageHandler(platform::ScriptMessageHandler& handler, const std::string& name,
                               platform::ScriptWorld world) override {
    handlers_[name] = &handler;
    if (channels_.count(name)) return;
    // One signal connection per channel, detailed by its name, so each message arrives
    // knowing which channel it came through. A channel of the program's world exists only
    // there: the page's own scripts do not even see it.
    const std::string detailed = "script-message-received::" + name;
    const gulong id = g_signal_connect_data(
        ucm_.get(), detailed.c_str(), G_CALLBACK(&GtkWebView::onScriptMessage),
        new Channel{this, name},
        +[](gpointer data, GClosure*) { delete static_cast<Channel*>(data); }, GConnectFlags(0));
    channels_[name] = {id, world};
    if (const char* w = worldName(world))
      webkit_user_content_manager_register_script_message_handler_in_world(ucm_.get(), name.c_str(), w);
    else
      webkit_user_content_manager_register_script_message_handler(ucm_.get(), name.c_str());
  }
  void removeScriptMessageHandler(const std::string& name) override {
    handlers_.erase(name);
    auto it = channels_.find(name);
    if (it == channels_.end()) return;
    unregister(it->first, it->second);
    channels_.erase(it);
  }
  void addUserScript(const std::string& source, platform::ScriptWorld world,
                     platform::ScriptInjection injection) override {
    const char* w = worldName(world);
    const bool everyFrame = injection == platform::ScriptInjection::EveryFrameFirst;
    const auto frames =
        everyFrame ? WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES : WEBKIT_USER_CONTENT_INJECT_TOP_FRAME;
    const auto when =
        everyFrame ? WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START : WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_END;
    WebKitUserScript* script =
        w ? webkit_user_script_new_for_world(source.c_str(), frames, when, w, nullptr, nullptr)
          : webkit_user_script_new(source.c_str(), frames, when, nullptr, nullptr);
    webkit_user_content_manager_add_script(ucm_.get(), script);
    webkit_user_script_unref(script);
  }
  void setNavigationDelegate(platform::NavigationDelegate* d) override { navigation_ = d; }
  void setUIDelegate(platform::UIDelegate* d) override { ui_ = d; }
  void setAllowsBackForwardNavigationGestures(bool allow) override {
    webkit_settings_set_enable_back_forward_navigation_gestures(
        webkit_web_view_get_settings(view_.get()), allow);
  }
  void setDrawsBackground(bool draws) override {
    if (draws) return;
    const GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(view_.get(), &clear);
  }
  void setBackgroundToWindowColor() override {
    if (!followsWindowColour_) {
      followsWindowColour_ = true;
      // Again whenever the desktop's style changes, say from light to dark.
      g_signal_connect(view_.get(), "style-updated",
                       G_CALLBACK(+[](GtkWidget*, gpointer self) {
                         static_cast<GtkWebView*>(self)->applyWindowColour();
                       }),
                       this);
    }
    applyWindowColour();
  }
  void showPictureUntilFirstFrame(const platform::PagePicture& picture) override {
    if (painted_) return;
    picture_ = picture;
    gtk_widget_queue_draw(widget());
  }

  void loadHTMLString(const std::string& html) override {
    forgetRequest();
    generatedPage_ = html;
    loadGenerated(html);
  }
  void loadRequest(const std::string& url, platform::CachePolicy, double timeoutSeconds) override {
    // WebKitGTK's requests carry no time-out of their own, so the view keeps it: a main-frame
    // load that has not committed when it runs out is stopped and ends as a failed load.
    forgetRequest();
    generatedLoading_ = false;
    pendingRequest_ = Pending{url, timeoutSeconds};
    startRequest();
  }
  void loadFileURL(const std::filesystem::path& file, const std::filesystem::path&) override {
    forgetRequest();
    generatedLoading_ = false;
    // A page loaded from a file may load the files beside it.
    g_autofree gchar* uri = g_filename_to_uri(file.c_str(), nullptr, nullptr);
    if (uri) webkit_web_view_load_uri(view_.get(), uri);
  }
  // A request that never committed left the view on the page before it, which reloading
  // would only show again; as a browser retries a failed address, it is requested again.
  // The engine reloads a page given as a string as an empty one; such a page is shown again
  // from its text instead, as the view showed it.
  void reload() override {
    if (pendingRequest_)
      startRequest();
    else if (!reloadGeneratedPage())
      webkit_web_view_reload(view_.get());
  }
  void reloadFromOrigin() override {
    if (pendingRequest_)
      startRequest();
    else if (!reloadGeneratedPage())
      webkit_web_view_reload_bypass_cache(view_.get());
  }
  // A page given as a string is what the view shows from the moment it is given, as with a
  // request: until it commits, the engine may still report the address of the load it
  // replaced (a request it turned away keeps its address there for a while).
  std::optional<std::string> url() const override {
    if (generatedLoading_) return std::string("about:blank");
    const char* uri = webkit_web_view_get_uri(view_.get());
    if (!uri) return std::nullopt;
    return std::string(uri);
  }
  void evaluateJavaScript(const std::string& script, platform::ScriptWorld world) override {
    webkit_web_view_evaluate_javascript(view_.get(), script.c_str(), -1, worldName(world), nullptr,
                                        nullptr, nullptr, nullptr);
  }

 private:
  struct Registration {
    gulong signal;
    platform::ScriptWorld world;
  };
  void unregister(const std::string& name, const Registration& channel) {
    g_signal_handler_disconnect(ucm_.get(), channel.signal);
    if (const char* w = worldName(channel.world))
      webkit_user_content_manager_unregister_script_message_handler_in_world(ucm_.get(),
                                                                              name.c_str(), w);
    else
      webkit_user_content_manager_unregister_script_message_handler(ucm_.get(), name.c_str());
  }

  void applyWindowColour() {
    const GdkRGBA colour = windowBackgroundColour(widget());
    GdkRGBA current;
    webkit_web_view_get_background_color(view_.get(), &current);
    if (!gdk_rgba_equal(&colour, &current))
      webkit_web_view_set_background_color(view_.get(), &colour);
  }

  bool reloadGeneratedPage() {
    if (!generatedPage_) return false;
    const auto uri = url();
    if (uri && *uri != "about:blank") return false;
    loadGenerated(*generatedPage_);
    return true;
  }

  // Passed with its length: a NUL byte in the text (from a damaged file, say) must not cut
  // the page short. With no base URI the page is about:blank, as with a string.
  void loadGenerated(const std::string& html) {
    g_autoptr(GBytes) bytes = g_bytes_new(html.data(), html.size());
    generatedLoading_ = true;
    webkit_web_view_load_bytes(view_.get(), bytes, "text/html", "UTF-8", nullptr);
  }

  static platform::LoadFailure failureOf(const GError* error) {
    using platform::LoadFailure;
    if (!error) return LoadFailure::Other;
    if (g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED) ||
        error->domain == WEBKIT_POLICY_ERROR)
      return LoadFailure::Cancelled;
    if (error->domain == G_RESOLVER_ERROR) return LoadFailure::HostNotFound;
    if (error->domain == G_IO_ERROR) {
      switch (error->code) {
        case G_IO_ERROR_CONNECTION_REFUSED:
          return LoadFailure::Refused;
        case G_IO_ERROR_TIMED_OUT:
          return LoadFailure::TimedOut;
        case G_IO_ERROR_HOST_NOT_FOUND:
          return LoadFailure::HostNotFound;
        case G_IO_ERROR_HOST_UNREACHABLE:
        case G_IO_ERROR_NETWORK_UNREACHABLE:
          return LoadFailure::NoNetwork;
        case G_IO_ERROR_CONNECTION_CLOSED:
        case G_IO_ERROR_NOT_CONNECTED:
          return LoadFailure::Reset;
        default:
          return LoadFailure::Other;
      }
    }
    return LoadFailure::Other;
  }

  static gboolean onLoadFailed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error,
                               gpointer data) {
    auto* self = static_cast<GtkWebView*>(data);
    if (!self->navigation_) return FALSE;
    // A request stopped by its own time-out failed by timing out, not by being cancelled.
    const bool timedOut = std::exchange(self->timedOut_, false);
    // A load that ends while a newer request of ours waits to start was replaced by it: what
    // became of it (a redirect turned away, say) is no news for the delegate, and acting on it
    // would undo the newer request. The engine shows nothing for it either.
    if (self->awaitingStart_ && !timedOut) {
      self->loadFailed_ = true;
      return TRUE;
    }
    platform::NavigationError failure{
        uri ? uri : "", timedOut ? platform::LoadFailure::TimedOut : failureOf(error),
        error ? error->message : ""};
    failure.firstUrl = self->startedUri_;
    // The engine gives a load that went round in redirects no error code of its own; it is
    // the one failure that comes after the most redirects the engine follows.
    if (self->redirects_ >= kMostRedirects && failure.reason == platform::LoadFailure::Other)
      failure.reason = platform::LoadFailure::TooManyRedirects;
    // True: the delegate shows a page of its own, so the engine shows none of its own.
    const bool handled = self->navigation_->didFailNavigation(*self, failure);
    // The engine still ends the failed load with "finished"; that is no finished navigation.
    self->loadFailed_ = true;
    return handled ? TRUE : FALSE;
  }

  static void onWebProcessTerminated(WebKitWebView*, WebKitWebProcessTerminationReason,
                                     gpointer data) {
    auto* self = static_cast<GtkWebView*>(data);
    if (self->navigation_) self->navigation_->webContentProcessDidTerminate(*self);
  }

  static gboolean onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision,
                                 WebKitPolicyDecisionType type, gpointer data) {
    auto* self = static_cast<GtkWebView*>(data);
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      // Let the request go on to "create", where the pop-up is handled as a whole.
      webkit_policy_decision_use(decision);
      return TRUE;
    }
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
      if (self->refuseMainFrameResponse(decision)) return TRUE;
      return self->decideResponse(decision);
    }
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION || !self->navigation_) return FALSE;
    auto* action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const auto verdict = self->navigation_->decidePolicy(*self, actionOf(action));
    if (verdict == platform::NavigationDecision::Allow)
      webkit_policy_decision_use(decision);
    else
      webkit_policy_decision_ignore(decision);
    return TRUE;
  }

  // The main frame's page is shown only when the delegate takes it: refused, its load ends as
  // failed, and the page shown before stays until the delegate shows something else.
  bool refuseMainFrameResponse(WebKitPolicyDecision* decision) {
    auto* responseDecision = WEBKIT_RESPONSE_POLICY_DECISION(decision);
    if (!navigation_ ||
        !webkit_response_policy_decision_is_main_frame_main_resource(responseDecision))
      return false;
    WebKitURIResponse* response = webkit_response_policy_decision_get_response(responseDecision);
    if (!response) return false;
    const char* uri = webkit_uri_response_get_uri(response);
    const platform::NavigationResponse answer{
        uri ? uri : "", static_cast<int>(webkit_uri_response_get_status_code(response))};
    if (navigation_->decideResponsePolicy(*this, answer) == platform::NavigationDecision::Allow)
      return false;
    webkit_policy_decision_ignore(decision);
    return true;
  }

  // A response the engine would save as a file rather than show (an attachment, or a type it
  // cannot display) is a download: it goes ahead only when the delegate says so.
  gboolean decideResponse(WebKitPolicyDecision* decision) {
    auto* responseDecision = WEBKIT_RESPONSE_POLICY_DECISION(decision);
    WebKitURIResponse* response = webkit_response_policy_decision_get_response(responseDecision);
    SoupMessageHeaders* headers = response ? webkit_uri_response_get_http_headers(response) : nullptr;
    const char* disposition =
        headers ? soup_message_headers_get_one(headers, "Content-Disposition") : nullptr;
    while (disposition && g_ascii_isspace(*disposition)) ++disposition;
    const bool attachment = disposition && g_ascii_strncasecmp(disposition, "attachment", 10) == 0;
    if (!attachment && webkit_response_policy_decision_is_mime_type_supported(responseDecision))
      return FALSE;
    WebKitURIRequest* request = webkit_response_policy_decision_get_request(responseDecision);
    const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
    if (navigation_ && navigation_->decideDownload(*this, uri ? uri : "")) return FALSE;
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }

  static void onDownloadStarted(WebKitWebContext*, WebKitDownload* download, gpointer data) {
    auto* self = static_cast<GtkWebView*>(data);
    if (webkit_download_get_web_view(download) != self->view_.get()) return;
    WebKitURIRequest* request = webkit_download_get_request(download);
    const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
    if (self->navigation_ && self->navigation_->decideDownload(*self, uri ? uri : "")) return;
    webkit_download_cancel(download);
  }

  static GtkWidget* onCreate(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
    auto* self = static_cast<GtkWebView*>(data);
    if (self->ui_) self->ui_->createWebView(*self, actionOf(action));
    return nullptr;  // no web view is ever made for a page's request
  }

  static void onLoadChanged(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    auto* self = static_cast<GtkWebView*>(data);
    // Events of a load that was under way before the request are not the request's: its own
    // begin with its start.
    if (event == WEBKIT_LOAD_STARTED) self->awaitingStart_ = false;
    // The request's page is showing: it is done with, and its time-out too.
    if (event == WEBKIT_LOAD_COMMITTED && !self->awaitingStart_) self->forgetRequest();
    if (event == WEBKIT_LOAD_COMMITTED) self->generatedLoading_ = false;
    // Once a page with an address of its own is in, a reload is the engine's again.
    if (event == WEBKIT_LOAD_COMMITTED &&
        g_strcmp0(webkit_web_view_get_uri(view), "about:blank") != 0)
      self->generatedPage_.reset();
    if (event == WEBKIT_LOAD_STARTED) {
      self->loadFailed_ = false;
      self->redirects_ = 0;
      // The view's address at the start is the old page's, or none, when the request came
      // right after another load; a request of ours is known by its own address.
      const char* uri = webkit_web_view_get_uri(view);
      self->startedUri_ = self->pendingRequest_ ? self->pendingRequest_->url : uri ? uri : "";
    }
    if (event == WEBKIT_LOAD_REDIRECTED) ++self->redirects_;
    if (event == WEBKIT_LOAD_FINISHED && std::exchange(self->loadFailed_, false)) return;
    if (event == WEBKIT_LOAD_FINISHED && self->navigation_)
      self->navigation_->didFinishNavigation(*self);
  }

  // The engine has no first-paint signal, so the view's own drawing is looked at until it
  // first leaves something visible: it is drawn into a group of its own, which is then
  // painted where it would have gone. A view with nothing on screen yet is fully
  // transparent there (a page is drawn over a clear background until its first frame).
  // Until the view has drawn something visible, each frame is drawn into a group of its own
  // (the view's own drawing is run here, and the emission stops), so it can be looked at
  // before it reaches the screen; where it is empty, the picture of the page's first frame is
  // painted instead, if the view was given one. Push and pop stay in one handler, whatever the
  // view's drawing answers.
  static gboolean onDraw(GtkWidget* widget, cairo_t* cr, gpointer data) {
    auto* self = static_cast<GtkWebView*>(data);
    cairo_push_group(cr);
    GTK_WIDGET_GET_CLASS(widget)->draw(widget, cr);
    cairo_pattern_t* drawn = cairo_pop_group(cr);
    const bool visible = anythingVisible(drawn);
    cairo_set_source(cr, drawn);
    cairo_paint(cr);
    cairo_pattern_destroy(drawn);
    if (!visible) {
      // Nothing of the page yet: the picture of its first frame stands in its place.
      if (self->picture_) paintPagePicture(widget, cr, *self->picture_);
      return TRUE;
    }
    self->painted_ = true;
    self->picture_.reset();
    g_signal_handlers_disconnect_by_func(widget, reinterpret_cast<gpointer>(&onDraw), self);
    // Laid over other views, it takes input from now on.
    GtkWidget* parent = gtk_widget_get_parent(widget);
    if (GTK_IS_OVERLAY(parent) && gtk_bin_get_child(GTK_BIN(parent)) != widget)
      gtk_overlay_set_overlay_pass_through(GTK_OVERLAY(parent), widget, FALSE);
    return TRUE;
  }
  static bool anythingVisible(cairo_pattern_t* drawn) {
    cairo_surface_t* surface = nullptr;
    if (cairo_pattern_get_surface(drawn, &surface) != CAIRO_STATUS_SUCCESS) return true;
    cairo_surface_t* image = cairo_surface_map_to_image(surface, nullptr);
    bool visible = cairo_image_surface_get_format(image) != CAIRO_FORMAT_ARGB32;
    const unsigned char* data = cairo_image_surface_get_data(image);
    const int stride = cairo_image_surface_get_stride(image);
    const int width = cairo_image_surface_get_width(image);
    const int height = cairo_image_surface_get_height(image);
    // One pixel in every 8 by 8 is plenty to find a page's first frame.
    for (int y = 0; !visible && data && y < height; y += 8)
      for (int x = 0; !visible && x < width; x += 8)
        visible = reinterpret_cast<const uint32_t*>(data + y * stride)[x] >> 24 >= 0x80;
    cairo_surface_unmap_image(surface, image);
    return visible;
  }

  void startRequest() {
    stopTimeout();
    awaitingStart_ = true;
    timedOut_ = false;
    g_autoptr(WebKitURIRequest) request = webkit_uri_request_new(pendingRequest_->url.c_str());
    webkit_web_view_load_request(view_.get(), request);
    // A time-out too long to count in milliseconds is none.
    const double ms = std::ceil(std::max(0.0, pendingRequest_->timeoutSeconds) * 1000.0);
    if (ms >= static_cast<double>(G_MAXUINT)) return;
    timeout_ = g_timeout_add(static_cast<guint>(ms), &GtkWebView::onTimeout, this);
  }
  static gboolean onTimeout(gpointer data) {
    auto* self = static_cast<GtkWebView*>(data);
    self->timeout_ = 0;
    // Stopping makes the engine end the load as failed ("load-failed", then "finished"). A
    // load that has failed by itself already is not stopped again.
    if (webkit_web_view_is_loading(self->view_.get())) {
      self->timedOut_ = true;
      webkit_web_view_stop_loading(self->view_.get());
    }
    return G_SOURCE_REMOVE;
  }
  void stopTimeout() {
    if (timeout_) g_source_remove(timeout_);
    timeout_ = 0;
  }
  void forgetRequest() {
    stopTimeout();
    pendingRequest_.reset();
    timedOut_ = false;
  }

  static gboolean onScriptDialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer data) {
    auto* self = static_cast<GtkWebView*>(data);
    const auto type = webkit_script_dialog_get_dialog_type(dialog);
    // The engine shows no dialog of its own: what the program does not show itself is
    // answered at once, as a web view does without a delegate for it. Leaving a page is
    // never questioned, so a reload or a new page always goes ahead; a view without a
    // delegate (the intro overlay) finishes an alert at once and answers a confirm with
    // Cancel; a prompt gets no text.
    if (type == WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM) {
      webkit_script_dialog_confirm_set_confirmed(dialog, TRUE);
      return TRUE;
    }
    if (!self->ui_ ||
        (type != WEBKIT_SCRIPT_DIALOG_ALERT && type != WEBKIT_SCRIPT_DIALOG_CONFIRM)) {
      if (type == WEBKIT_SCRIPT_DIALOG_CONFIRM)
        webkit_script_dialog_confirm_set_confirmed(dialog, FALSE);
      return TRUE;
    }
    const std::string message = webkit_script_dialog_get_message(dialog);

    // The page waits until the dialog is closed, whenever the answer comes. WebKit drops its
    // own reference as soon as this handler returns and forgets the dialog when it is closed,
    // so a dialog answered before then (a modal panel answers inside this handler) must not
    // be closed here: closing it then crashes the engine. It is left to that last reference,
    // which closes it with the answer set. An answer that comes later closes it itself.
    struct Pending {
      WebKitScriptDialog* dialog;
      bool insideHandler = true;
    };
    auto pending = std::make_shared<Pending>(Pending{webkit_script_dialog_ref(dialog)});
    auto finish = [pending](std::optional<bool> confirmed) {
      if (!pending->dialog) return;
      WebKitScriptDialog* d = std::exchange(pending->dialog, nullptr);
      if (confirmed) webkit_script_dialog_confirm_set_confirmed(d, *confirmed);
      if (!pending->insideHandler) webkit_script_dialog_close(d);
      webkit_script_dialog_unref(d);
    };
    if (type == WEBKIT_SCRIPT_DIALOG_ALERT)
      self->ui_->runAlertPanel(*self, message, [finish] { finish(std::nullopt); });
    else
      self->ui_->runConfirmPanel(*self, message, [finish](bool ok) { finish(ok); });
    pending->insideHandler = false;
    return TRUE;
  }

  static void onScriptMessage(WebKitUserContentManager*, WebKitJavascriptResult* result,
                              gpointer data) {
    auto* channel = static_cast<Channel*>(data);
    GtkWebView* self = channel->view;
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    g_autofree gchar* json = value ? jsc_value_to_json(value, 0) : nullptr;
    nlohmann::json body = json ? nlohmann::json::parse(json, nullptr, false) : nlohmann::json();
    if (body.is_discarded()) body = nullptr;
    const std::string name = channel->name;
    auto it = self->handlers_.find(name);
    if (it != self->handlers_.end()) it->second->didReceiveScriptMessage(*self, {name, body});
  }

  std::shared_ptr<platform::CookieStore> cookies_;
  GObjectPtr<WebKitUserContentManager> ucm_;
  GObjectPtr<WebKitWebView> view_;
  platform::NavigationDelegate* navigation_ = nullptr;
  platform::UIDelegate* ui_ = nullptr;
  std::map<std::string, platform::ScriptMessageHandler*> handlers_;
  std::map<std::string, Registration> channels_;  // by channel name
  bool painted_ = false;  // it has drawn something visible
  // Shown until the page's first frame, when one is given.
  std::optional<platform::PagePicture> picture_;
  bool followsWindowColour_ = false;
  // The last loadRequest() whose page has not committed yet.
  struct Pending {
    std::string url;
    double timeoutSeconds;
  };
  std::optional<Pending> pendingRequest_;
  bool awaitingStart_ = false;  // the request's own load has not started yet
  bool timedOut_ = false;       // the request was stopped by its time-out
  guint timeout_ = 0;  // the pending request's time-out source, removed with the view
  // The text of the page last given as a string, while the view shows it.
  std::optional<std::string> generatedPage_;
  // A page given as a string is on its way in: from loadHTMLString() to the next commit.
  bool generatedLoading_ = false;
  // Set between a failed load and the "finished" the engine sends for it.
  bool loadFailed_ = false;
  // The main-frame load under way: the address it began with, and how often it was sent on.
  std::string startedUri_;
  int redirects_ = 0;
};

}  // namespace

void GtkWebView::animateAlpha(double alpha, double seconds, std::function<void()> done) {
  animateOpacity(widget(), alpha, seconds, std::move(done));
}

std::unique_ptr<platform::WebView> makeGtkWebView(WebEngine& engine,
                                                  const platform::WebViewOptions& options) {
  auto* related = dynamic_cast<GtkWebView*>(options.relatedTo);
  return std::make_unique<GtkWebView>(engine, engine.cookieStore(),
                                      related ? related->webView() : nullptr);
}

}  // namespace mw::gtk
