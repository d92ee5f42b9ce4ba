#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "platform/gtk/gtk_backend.h"
#include "platform/gtk/quit_signals.h"

namespace mw::gtk {

namespace {

// The labels inside `root` that show `text`.
std::vector<GtkWidget*> labelsShowing(GtkWidget* root, const std::string& text) {
  std::vector<GtkWidget*> found;
  if (GTK_IS_LABEL(root) && text == gtk_label_get_text(GTK_LABEL(root))) found.push_back(root);
  if (GTK_IS_CONTAINER(root)) {
    GList* children = gtk_container_get_children(GTK_CONTAINER(root));
    for (GList* c = children; c; c = c->next) {
      auto inner = labelsShowing(GTK_WIDGET(c->data), text);
      found.insert(found.end(), inner.begin(), inner.end());
    }
    g_list_free(children);
  }
  return found;
}

// The window signals that tell that the keyboard focus came to or left a top-level window,
// for every window of the process: dialogs that GTK or the web engine make are no
// application windows, but they are the program's all the same.
constexpr const char* kFocusSignals[] = {"focus-in-event", "focus-out-event"};

// The signals that tell that a window comes on screen or leaves it.
constexpr const char* kMapSignals[] = {"map", "unmap"};

// Focus moving between two of the program's windows (a dialog opening over the window, or
// closing and handing the focus back to the window below it) passes through a moment with
// no focused window of its own, which must not count as leaving and coming back. Such a move
// follows one of its windows coming or going; for this long after that, the program may
// have no focused window and still count as active. Focus that leaves for another program's
// window, with none of the program's windows coming or going, leaves at once: a project
// change in the moment after the user switched away is not taken as seen.
constexpr guint kDeactivationDelayMs = 400;

}  // namespace

GtkApplicationImpl::GtkApplicationImpl(const std::string& applicationId) {
  const char* id =
      g_application_id_is_valid(applicationId.c_str()) ? applicationId.c_str() : kDesktopId;
  app_ = GObjectPtr<GtkApplication>::adopt(gtk_application_new(id, G_APPLICATION_DEFAULT_FLAGS));
  g_signal_connect(app_.get(), "activate", G_CALLBACK(&GtkApplicationImpl::onActivate), this);
  // The signals belong to the widget class, which must exist before they can be looked up.
  windowClass_ = g_type_class_ref(GTK_TYPE_WINDOW);
  for (const char* name : kFocusSignals) {
    const guint signal = g_signal_lookup(name, GTK_TYPE_WIDGET);
    hooks_.emplace_back(signal, g_signal_add_emission_hook(
                                    signal, 0, &GtkApplicationImpl::onFocusChange, this, nullptr));
  }
  for (const char* name : kMapSignals) {
    const guint signal = g_signal_lookup(name, GTK_TYPE_WIDGET);
    hooks_.emplace_back(signal, g_signal_add_emission_hook(
                                    signal, 0, &GtkApplicationImpl::onMapChange, this, nullptr));
  }
}

GtkApplicationImpl::~GtkApplicationImpl() {
  if (about_) g_object_remove_weak_pointer(G_OBJECT(about_), reinterpret_cast<gpointer*>(&about_));
  for (const auto& [signal, hook] : hooks_) g_signal_remove_emission_hook(signal, hook);
  if (deactivation_) g_source_remove(deactivation_);
  g_signal_handlers_disconnect_by_data(app_.get(), this);
  g_type_class_unref(windowClass_);
}

int GtkApplicationImpl::run() {
  // A request to end the program by signal takes the same path as the Quit command.
  QuitSignals signals([this] { terminate(); });
  // The program's own arguments (such as "--mw-ensemble") are read from the environment;
  // GApplication sees only the program name, so it does not reject them.
  char name[] = "marlwick-studio";
  char* argv[] = {name, nullptr};
  return g_application_run(G_APPLICATION(app_.get()), 1, argv);
}

void GtkApplicationImpl::onActivate(GApplication*, gpointer data) {
  auto* self = static_cast<GtkApplicationImpl*>(data);
  if (!self->delegate_) return;
  if (!self->launched_) {
    self->launched_ = true;
    self->delegate_->applicationDidFinishLaunching();
    return;
  }
  // A second launch of the program lands here: it is the reopen.
  GtkWindow* window = self->mainWindow();
  const bool visible = window && gtk_widget_get_visible(GTK_WIDGET(window));
  self->delegate_->applicationShouldHandleReopen(visible);
}

void GtkApplicationImpl::reopen() {
  // The same path a second launch takes, so the delegate handles it as a reopen.
  if (launched_) g_application_activate(G_APPLICATION(app_.get()));
}

GtkWindow* GtkApplicationImpl::mainWindow() const {
  auto* native = dynamic_cast<NativeWindow*>(mainWindow_);
  return native ? native->gtkWindow() : nullptr;
}

WebKitWebView* GtkApplicationImpl::mainWebView() const {
  platform::ContainerView* content = mainWindow_ ? mainWindow_->contentView() : nullptr;
  GtkWidget* base = content ? baseSubview(*content) : nullptr;
  return base && WEBKIT_IS_WEB_VIEW(base) ? WEBKIT_WEB_VIEW(base) : nullptr;
}

void GtkApplicationImpl::terminate() { g_application_quit(G_APPLICATION(app_.get())); }

void GtkApplicationImpl::activateIgnoringOtherApps() {
  // The program comes to the front as it stands: with its About panel up, the panel keeps
  // the keyboard, as the other platform's key panel does. Bringing up the main window
  // instead would take the focus from a panel just opened from the keyboard, and leave it
  // beyond the reach of Tab, Return and Escape.
  GtkWindow* window = about_ && gtk_widget_get_visible(about_) ? GTK_WINDOW(about_) : mainWindow();
  if (window && gtk_widget_get_visible(GTK_WIDGET(window)))
    gtk_window_present_with_time(window, GDK_CURRENT_TIME);
}

bool GtkApplicationImpl::ownsWindow(GtkWindow* window) const {
  // The application's windows, and every dialog that stands on one of them (the About
  // dialog, alerts, the engine's choosers), however deep.
  for (int depth = 0; window && depth < 32; ++depth) {
    if (gtk_window_get_application(window) == app_.get()) return true;
    window = gtk_window_get_transient_for(window);
  }
  return false;
}

GtkWindow* GtkApplicationImpl::activeOwnWindow() const {
  GtkWindow* active = nullptr;
  GList* toplevels = gtk_window_list_toplevels();
  for (GList* w = toplevels; w && !active; w = w->next) {
    GtkWindow* window = GTK_WINDOW(w->data);
    if (gtk_window_is_active(window) && gtk_widget_get_mapped(GTK_WIDGET(window)) &&
        ownsWindow(window))
      active = window;
  }
  g_list_free(toplevels);
  return active;
}

gboolean GtkApplicationImpl::onFocusChange(GSignalInvocationHint*, guint count,
                                           const GValue* values, gpointer data) {
  if (count == 0 || !GTK_IS_WINDOW(g_value_get_object(&values[0]))) return TRUE;
  // The window's own handler, which runs after this hook, changes whether it is active;
  // looking once the main loop is idle again sees the result. The check is skipped when the
  // application has gone by then.
  auto* self = static_cast<GtkApplicationImpl*>(data);
  using Check = std::function<void()>;
  g_idle_add_full(
      G_PRIORITY_DEFAULT_IDLE,
      [](gpointer data) -> gboolean {
        (*static_cast<Check*>(data))();
        return G_SOURCE_REMOVE;
      },
      new Check(self->lifetime_.guard([self] { self->updateActive(); })),
      [](gpointer data) { delete static_cast<Check*>(data); });
  return TRUE;  // stay installed
}

gboolean GtkApplicationImpl::onMapChange(GSignalInvocationHint*, guint count, const GValue* values,
                                         gpointer data) {
  auto* self = static_cast<GtkApplicationImpl*>(data);
  auto* object = count > 0 ? G_OBJECT(g_value_get_object(&values[0])) : nullptr;
  if (GTK_IS_WINDOW(object) && self->ownsWindow(GTK_WINDOW(object)))
    self->ownWindowCameOrWent_ = g_get_monotonic_time();
  return TRUE;  // stay installed
}

void GtkApplicationImpl::updateActive() {
  if (activeOwnWindow()) {
    if (deactivation_) g_source_remove(std::exchange(deactivation_, 0u));
    if (active_) return;
    active_ = true;
    if (delegate_) delegate_->applicationDidBecomeActive();
    return;
  }
  if (!active_ || deactivation_) return;
  const gint64 sinceOwnWindowCameOrWent = g_get_monotonic_time() - ownWindowCameOrWent_;
  if (sinceOwnWindowCameOrWent > gint64(kDeactivationDelayMs) * 1000) {
    active_ = false;
    return;
  }
  deactivation_ = g_timeout_add(
      kDeactivationDelayMs,
      [](gpointer data) -> gboolean {
        auto* self = static_cast<GtkApplicationImpl*>(data);
        self->deactivation_ = 0;
        if (!self->activeOwnWindow()) self->active_ = false;
        return G_SOURCE_REMOVE;
      },
      this);
}

void GtkApplicationImpl::showAboutPanel(const platform::AboutPanel& panel) {
  // One About panel at a time: asked again, the one up comes to the front.
  if (about_) {
    gtk_window_present(GTK_WINDOW(about_));
    return;
  }
  GtkWidget* dialog = gtk_about_dialog_new();
  GtkAboutDialog* about = GTK_ABOUT_DIALOG(dialog);
  gtk_about_dialog_set_program_name(about, panel.applicationName.c_str());
  // As the other platform's standard panel does, it shows the bundle's short version.
  if (!version_.empty()) gtk_about_dialog_set_version(about, version_.c_str());
  gtk_about_dialog_set_logo_icon_name(about, kDesktopId);
  gtk_about_dialog_set_comments(about, panel.credits.c_str());
  // The credits in small type and the secondary text colour.
  for (GtkWidget* label : labelsShowing(dialog, panel.credits)) {
    PangoAttrList* small = pango_attr_list_new();
    pango_attr_list_insert(small, pango_attr_scale_new(PANGO_SCALE_SMALL));
    gtk_label_set_attributes(GTK_LABEL(label), small);
    pango_attr_list_unref(small);
    gtk_style_context_add_class(gtk_widget_get_style_context(label), "dim-label");
  }
  if (GtkWindow* parent = mainWindow()) {
    gtk_window_set_transient_for(GTK_WINDOW(dialog), parent);
    gtk_window_set_destroy_with_parent(GTK_WINDOW(dialog), TRUE);
    gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER_ON_PARENT);
  }
  g_signal_connect(dialog, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
  about_ = dialog;
  g_object_add_weak_pointer(G_OBJECT(dialog), reinterpret_cast<gpointer*>(&about_));
  gtk_window_present(GTK_WINDOW(dialog));
}

}  // namespace mw::gtk
