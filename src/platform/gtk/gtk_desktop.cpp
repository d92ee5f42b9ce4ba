#include "platform/gtk/gtk_desktop.h"

#include <gst/gst.h>
#ifdef __GLIBC__
#include <malloc.h>
#endif
#include <gtk/gtk.h>
#include <unistd.h>

#include <charconv>
#include <cstdint>
#include <limits>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/gtk/glib_ptr.h"

namespace mw::gtk {

namespace {

// The installed .desktop file is app.marlwick.studio.desktop whatever the bundle says, and
// desktops match notifications and launcher entries to it by this name.
constexpr char kDesktopId[] = "app.marlwick.studio";
constexpr char kApplicationName[] = "Marlwick Studio";

constexpr char kNotificationsName[] = "org.freedesktop.Notifications";
constexpr char kNotificationsPath[] = "/org/freedesktop/Notifications";
// The freedesktop sound theme's name for an incoming message: what desktops play by default.
constexpr char kDefaultSoundName[] = "message-new-instant";

constexpr char kLauncherInterface[] = "com.canonical.Unity.LauncherEntry";
constexpr char kLauncherPath[] = "/app/marlwick/studio/launcher";
constexpr char kLauncherAppUri[] = "application://app.marlwick.studio.desktop";

// The icon a notification names. The notification server looks a name up in its own icon
// theme, which has the program's icon only when it is installed in one of the desktop's data
// folders; when the icon comes from the program's own prefix instead (a relocatable tree,
// whose icon folder the program adds to its theme at start-up), the server is given the
// icon's file.
std::string notificationIcon() {
  if (!gdk_screen_get_default()) return kDesktopId;
  GtkIconInfo* info = gtk_icon_theme_lookup_icon(gtk_icon_theme_get_default(), kDesktopId, 48,
                                                 GtkIconLookupFlags{});
  if (!info) return kDesktopId;
  std::string file = gtk_icon_info_get_filename(info) ? gtk_icon_info_get_filename(info) : "";
  g_object_unref(info);
  if (file.empty()) return kDesktopId;
  // The folders every icon theme lookup searches, as GLib spells them.
  auto under = [&file](const gchar* parent, const gchar* child) {
    gchar* folder = g_build_filename(parent, child, "/", nullptr);
    const bool inside = file.rfind(folder, 0) == 0;
    g_free(folder);
    return inside;
  };
  bool standard = under(g_get_user_data_dir(), "icons") || under(g_get_home_dir(), ".icons") ||
                  under("/usr/share", "pixmaps");
  for (const gchar* const* dir = g_get_system_data_dirs(); *dir && !standard; ++dir)
    standard = under(*dir, "icons");
  if (standard) return kDesktopId;
  gchar* uri = g_filename_to_uri(file.c_str(), nullptr, nullptr);
  std::string result = uri ? uri : kDesktopId;
  g_free(uri);
  return result;
}

// D-Bus strings must be UTF-8; anything else would make GLib refuse the whole message.
std::string validUtf8(const std::string& text) {
  gchar* valid = g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()));
  std::string result(valid);
  g_free(valid);
  return result;
}

// The badge label is the pending total in decimal digits. A launcher shows counts only, so a
// number too large for 64 bits shows as the largest one, and a label that is not a whole
// number at all cannot be shown: the badge is hidden rather than showing a count it does not
// mean.
std::optional<std::int64_t> badgeCount(const std::string& label) {
  std::int64_t count = 0;
  const char* first = label.data();
  const char* last = first + label.size();
  auto [end, error] = std::from_chars(first, last, count);
  if (end != last || first == last) return std::nullopt;
  if (error == std::errc::result_out_of_range) {
    return label.front() == '-' ? std::numeric_limits<std::int64_t>::min()
                                : std::numeric_limits<std::int64_t>::max();
  }
  if (error != std::errc()) return std::nullopt;
  return count;
}

bool gstreamerReady() {
  static std::once_flag once;
  static bool ready = false;
  std::call_once(once, [] {
    GError* error = nullptr;
    ready = gst_init_check(nullptr, nullptr, &error);
    g_clear_error(&error);
  });
  return ready;
}

// One sound file on its own playbin. The pipeline stays in NULL (no decoder threads, no
// audio device held) except while playing; the end of the stream, an error or stop() return
// it there, so the next play() starts again from the beginning.
class GstSound final : public platform::Sound {
  // How long play() waits for the pipeline to start playing before it counts as failed.
  static constexpr GstClockTime kStartBound = 3 * GST_SECOND;

 public:
  // Takes over the caller's references to the playbin and to its audio output.
  GstSound(GObjectPtr<GstElement> playbin, GObjectPtr<GstElement> sink)
      : playbin_(std::move(playbin)), sink_(std::move(sink)) {
    GstBus* bus = gst_element_get_bus(playbin_.get());
    // The watch is attached to the default main context, so messages arrive on the main
    // thread; it is removed in the destructor, before `this` goes.
    gst_bus_add_watch(bus, &GstSound::onBusMessage, this);
    gst_object_unref(bus);
  }

  ~GstSound() override {
    GstBus* bus = gst_element_get_bus(playbin_.get());
    gst_bus_remove_watch(bus);
    gst_object_unref(bus);
    toNull();
    sink_ = {};
    playbin_ = {};
#ifdef __GLIBC__
    // The decoders' threads allocated from arenas of their own, which keep freed pages
    // unless asked; a player goes seldom, so give them back to the system now.
    malloc_trim(0);
#endif
  }

  GstSound(const GstSound&) = delete;
  GstSound& operator=(const GstSound&) = delete;

  void setVolume(float volume) override {
    double level = volume;
    if (!(level >= 0.0)) level = 0.0;  // also catches NaN
    if (level > 1.0) level = 1.0;
    g_object_set(playbin_.get(), "volume", level, nullptr);
  }

  bool play() override {
    // As with the desktop sound objects this stands in for, a sound that is already playing
    // does not start again.
    if (playing_) return false;
    // With no device to play on, the file is not even opened: the decoders it would need
    // stay unloaded, and they would stay in memory for the rest of the run.
    if (!outputReady()) return false;
    GstStateChangeReturn change = gst_element_set_state(playbin_.get(), GST_STATE_PLAYING);
    // The change is asynchronous: the pipeline plays only once the file has been opened,
    // typed and decoded up to its first samples. Waiting for that (a few milliseconds for a
    // short local file, and never longer than the bound) is what tells a file that is not
    // audio, or a missing decoder, from a sound that plays.
    if (change == GST_STATE_CHANGE_ASYNC) {
      GstState state = GST_STATE_VOID_PENDING;
      change = gst_element_get_state(playbin_.get(), &state, nullptr, kStartBound);
      if (change == GST_STATE_CHANGE_SUCCESS && state != GST_STATE_PLAYING)
        change = GST_STATE_CHANGE_FAILURE;
    }
    // A file with no sound in it (text, say, which the player would show as subtitles)
    // plays without anything to hear.
    gint audioStreams = 0;
    if (change == GST_STATE_CHANGE_SUCCESS || change == GST_STATE_CHANGE_NO_PREROLL)
      g_object_get(playbin_.get(), "n-audio", &audioStreams, nullptr);
    if (audioStreams < 1) change = GST_STATE_CHANGE_FAILURE;
    // A missing, unreadable or undecodable file, or an output that refuses to open, fails
    // here, and so does a start that does not finish in time. Going to NULL also flushes the
    // bus, so no late message from this attempt is seen.
    if (change != GST_STATE_CHANGE_SUCCESS && change != GST_STATE_CHANGE_NO_PREROLL) {
      toNull();
      return false;
    }
    // Anything that goes wrong later (a stream damaged further in) arrives on the bus as an
    // error and ends the playing.
    playing_ = true;
    return true;
  }

  void stop() override { finish(); }

  bool isPlaying() const override { return playing_; }

  double currentTime() const override {
    gint64 position = 0;
    if (!gst_element_query_position(playbin_.get(), GST_FORMAT_TIME, &position) || position < 0) {
      return 0.0;
    }
    return static_cast<double>(position) / static_cast<double>(GST_SECOND);
  }

 private:
  static gboolean onBusMessage(GstBus*, GstMessage* message, gpointer data) {
    auto* self = static_cast<GstSound*>(data);
    switch (GST_MESSAGE_TYPE(message)) {
      case GST_MESSAGE_EOS:
      case GST_MESSAGE_ERROR:
        self->finish();
        break;
      default:
        break;
    }
    return G_SOURCE_CONTINUE;
  }

  void finish() {
    playing_ = false;
    toNull();
  }

  // The output too: it was opened before the pipeline and may never have joined it (a file
  // that could not be decoded), and it holds the audio device while it is open.
  void toNull() {
    gst_element_set_state(playbin_.get(), GST_STATE_NULL);
    gst_element_set_state(sink_.get(), GST_STATE_NULL);
  }

  // Opens the output on its own first. The desktop's automatic output falls back to a fake
  // sink when it finds no device at all (no sound server, no usable sound card), and it
  // chooses while it goes to READY. Nobody would hear the sound then, so playing fails.
  bool outputReady() {
    if (gst_element_set_state(sink_.get(), GST_STATE_READY) != GST_STATE_CHANGE_FAILURE &&
        !outputIsFake()) {
      return true;
    }
    gst_element_set_state(sink_.get(), GST_STATE_NULL);
    return false;
  }

  bool outputIsFake() const {
    if (!GST_IS_BIN(sink_.get())) return false;
    bool anyChild = false;
    bool realChild = false;
    GST_OBJECT_LOCK(sink_.get());
    for (GList* child = GST_BIN_CHILDREN(GST_BIN(sink_.get())); child; child = child->next) {
      anyChild = true;
      GstElementFactory* factory = gst_element_get_factory(GST_ELEMENT(child->data));
      const gchar* name = factory ? gst_plugin_feature_get_name(GST_PLUGIN_FEATURE(factory)) : "";
      if (g_strcmp0(name, "fakesink") != 0) realChild = true;
    }
    GST_OBJECT_UNLOCK(sink_.get());
    return anyChild && !realChild;
  }

  GObjectPtr<GstElement> playbin_;
  // Also held by the playbin; kept to see which output the automatic sink chose.
  GObjectPtr<GstElement> sink_;
  bool playing_ = false;
};

}  // namespace

struct SessionBus::State {
  GObjectPtr<GDBusConnection> connection;
  // Set while the connection is being asked for.
  GObjectPtr<GCancellable> cancellable;
  std::vector<std::function<void(GDBusConnection*)>> waiting;
};

SessionBus::SessionBus() : state_(std::make_shared<State>()) {}

SessionBus::~SessionBus() {
  if (state_->cancellable) g_cancellable_cancel(state_->cancellable.get());
}

void SessionBus::run(std::function<void(GDBusConnection*)> work) {
  State& state = *state_;
  if (state.connection && g_dbus_connection_is_closed(state.connection.get())) {
    state.connection = {};
  }
  if (state.connection) {
    work(state.connection.get());
    return;
  }
  state.waiting.push_back(std::move(work));
  if (state.cancellable) return;

  state.cancellable = GObjectPtr<GCancellable>::adopt(g_cancellable_new());
  // The request holds only a weak reference: if this object is gone when the answer comes,
  // the waiting work goes with it.
  g_bus_get(
      G_BUS_TYPE_SESSION, state.cancellable.get(),
      +[](GObject*, GAsyncResult* result, gpointer data) {
        auto* weak = static_cast<std::weak_ptr<State>*>(data);
        std::shared_ptr<State> state = weak->lock();
        delete weak;
        GError* error = nullptr;
        auto connection = GObjectPtr<GDBusConnection>::adopt(g_bus_get_finish(result, &error));
        g_clear_error(&error);
        if (!state) return;
        state->cancellable = {};
        auto waiting = std::exchange(state->waiting, {});
        // Without a session bus there is nobody to tell; the work is dropped.
        if (!connection) return;
        state->connection = connection;
        for (auto& work : waiting) work(connection.get());
      },
      new std::weak_ptr<State>(state_));
}

struct DbusNotifications::State {
  std::function<void()> activated;
  // The connection the signals are heard on, and the ids the server gave our notifications.
  GObjectPtr<GDBusConnection> listening;
  guint subscription = 0;
  std::set<std::uint32_t> shown;
};

DbusNotifications::DbusNotifications() : state_(std::make_shared<State>()) {}

DbusNotifications::~DbusNotifications() {
  if (state_->subscription)
    g_dbus_connection_signal_unsubscribe(state_->listening.get(), state_->subscription);
}

void DbusNotifications::setActivationHandler(std::function<void()> handler) {
  state_->activated = std::move(handler);
}

void DbusNotifications::listen(GDBusConnection* connection) {
  State& state = *state_;
  if (state.listening.get() == connection) return;
  if (state.subscription)
    g_dbus_connection_signal_unsubscribe(state.listening.get(), state.subscription);
  state.listening = GObjectPtr<GDBusConnection>::retain(connection);
  state.shown.clear();
  // Both signals of the server: a click ("default" is the click on the notification itself)
  // and the end of a notification, after which its id means nothing any more.
  state.subscription = g_dbus_connection_signal_subscribe(
      connection, kNotificationsName, kNotificationsName, nullptr, kNotificationsPath, nullptr,
      G_DBUS_SIGNAL_FLAGS_NONE,
      +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* signal,
          GVariant* parameters, gpointer data) {
        // A signal already queued when the subscription ends finds the state gone.
        std::shared_ptr<State> state = static_cast<std::weak_ptr<State>*>(data)->lock();
        if (!state) return;
        if (g_strcmp0(signal, "ActionInvoked") == 0 &&
            g_variant_is_of_type(parameters, G_VARIANT_TYPE("(us)"))) {
          guint32 id = 0;
          const gchar* action = nullptr;
          g_variant_get(parameters, "(u&s)", &id, &action);
          if (g_strcmp0(action, "default") == 0 && state->shown.count(id) && state->activated)
            state->activated();
        } else if (g_strcmp0(signal, "NotificationClosed") == 0 &&
                   g_variant_is_of_type(parameters, G_VARIANT_TYPE("(uu)"))) {
          guint32 id = 0, reason = 0;
          g_variant_get(parameters, "(uu)", &id, &reason);
          state->shown.erase(id);
        }
      },
      new std::weak_ptr<State>(state_),
      +[](gpointer data) { delete static_cast<std::weak_ptr<State>*>(data); });
}

namespace {

struct PendingNotification {
  std::weak_ptr<void> owner;
  std::string title;
  std::string body;
  std::string icon;
  bool defaultSound;
  std::function<void(std::uint32_t)> shown;
};

void sendNotify(GDBusConnection* connection, std::unique_ptr<PendingNotification> pending,
                bool bodyMarkup) {
  GVariantBuilder hints;
  g_variant_builder_init(&hints, G_VARIANT_TYPE_VARDICT);
  if (pending->defaultSound) {
    g_variant_builder_add(&hints, "{sv}", "sound-name", g_variant_new_string(kDefaultSoundName));
  } else {
    // A notification without a sound must stay silent even where the server would add one.
    g_variant_builder_add(&hints, "{sv}", "suppress-sound", g_variant_new_boolean(TRUE));
  }
  g_variant_builder_add(&hints, "{sv}", "desktop-entry", g_variant_new_string(kDesktopId));
  // A server that reads markup in the body would take "R&D <Q1>" for a broken tag; escaped,
  // it shows those very characters.
  g_autofree gchar* escaped =
      bodyMarkup ? g_markup_escape_text(pending->body.c_str(), -1) : nullptr;
  const char* body = escaped ? escaped : pending->body.c_str();
  // The default action is the click on the notification itself: it shows the program.
  const char* actions[] = {"default", "Show Marlwick Studio", nullptr};
  GVariant* parameters =
      g_variant_new("(susss^as@a{sv}i)", kApplicationName, 0u, pending->icon.c_str(),
                    pending->title.c_str(), body, actions, g_variant_builder_end(&hints), -1);
  // The reply carries the server's id for the notification; an error (no notification
  // server on this desktop) is not reported back.
  g_dbus_connection_call(
      connection, kNotificationsName, kNotificationsPath, kNotificationsName, "Notify", parameters,
      G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
      +[](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<PendingNotification> pending(static_cast<PendingNotification*>(data));
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
        g_clear_error(&error);
        if (!reply) return;
        guint32 id = 0;
        g_variant_get(reply, "(u)", &id);
        g_variant_unref(reply);
        if (!pending->owner.expired()) pending->shown(id);
      },
      pending.release());
}

}  // namespace

void DbusNotifications::add(const platform::Notification& notification) {
  // Each request is a new notification (replaces_id 0), just as each request identifier is a
  // fresh one that never replaces an earlier notification.
  auto pending = std::make_unique<PendingNotification>();
  pending->owner = state_;
  pending->title = validUtf8(notification.title);
  pending->body = validUtf8(notification.body);
  pending->defaultSound = notification.defaultSound;
  pending->icon = validUtf8(notificationIcon());
  State* state = state_.get();
  pending->shown = [state](std::uint32_t id) { state->shown.insert(id); };
  std::weak_ptr<State> weak = state_;
  bus_.run([this, weak, pending = std::shared_ptr<PendingNotification>(std::move(pending))](
               GDBusConnection* connection) mutable {
    if (weak.expired()) return;
    listen(connection);
    // The server says whether it reads markup in bodies; one that does not answer is taken
    // to show plain text. Asked each time: the server may have changed since.
    g_dbus_connection_call(
        connection, kNotificationsName, kNotificationsPath, kNotificationsName, "GetCapabilities",
        nullptr, G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
        +[](GObject* source, GAsyncResult* result, gpointer data) {
          std::unique_ptr<PendingNotification> pending(static_cast<PendingNotification*>(data));
          GError* error = nullptr;
          GVariant* reply =
              g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
          bool markup = false;
          if (reply) {
            g_autofree const gchar** capabilities = nullptr;
            g_variant_get(reply, "(^a&s)", &capabilities);
            for (const gchar** c = capabilities; c && *c; ++c)
              markup = markup || g_strcmp0(*c, "body-markup") == 0;
            g_variant_unref(reply);
          }
          // With no server at all the bus refuses both calls alike; the notification is
          // dropped here rather than asked for again.
          const bool noServer =
              error && g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN);
          g_clear_error(&error);
          if (noServer || pending->owner.expired()) return;
          sendNotify(G_DBUS_CONNECTION(source), std::move(pending), markup);
        },
        new PendingNotification(*pending));
  });
}

void LauncherBadge::setBadgeLabel(const std::optional<std::string>& label) {
  std::optional<std::int64_t> count = label ? badgeCount(*label) : std::nullopt;
  bus_.run([count](GDBusConnection* connection) {
    GVariantBuilder properties;
    g_variant_builder_init(&properties, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&properties, "{sv}", "count", g_variant_new_int64(count.value_or(0)));
    g_variant_builder_add(&properties, "{sv}", "count-visible",
                          g_variant_new_boolean(count.has_value()));
    // A broadcast: every launcher that shows this program's entry listens for it.
    GError* error = nullptr;
    g_dbus_connection_emit_signal(
        connection, nullptr, kLauncherPath, kLauncherInterface, "Update",
        g_variant_new("(s@a{sv})", kLauncherAppUri, g_variant_builder_end(&properties)), &error);
    g_clear_error(&error);
  });
}

GstSoundFactory::GstSoundFactory(std::string audioSink) : audioSink_(std::move(audioSink)) {}

std::shared_ptr<platform::Sound> GstSoundFactory::load(const std::filesystem::path& file) {
  if (!gstreamerReady()) return nullptr;
  // The file is read by reference when playing starts; here it only has to be there and be
  // readable. Whether it holds audio shows when it is played.
  std::error_code error;
  if (!std::filesystem::is_regular_file(file, error) || access(file.c_str(), R_OK) != 0) {
    return nullptr;
  }
  GError* gerror = nullptr;
  gchar* uri = gst_filename_to_uri(file.c_str(), &gerror);
  g_clear_error(&gerror);
  if (!uri) return nullptr;

  // gst_element_factory_make and the parser return floating references; adopt sinks them.
  auto playbin = GObjectPtr<GstElement>::adopt(gst_element_factory_make("playbin", nullptr));
  auto sink = GObjectPtr<GstElement>::adopt(gst_parse_bin_from_description_full(
      audioSink_.c_str(), TRUE, nullptr, GST_PARSE_FLAG_NO_SINGLE_ELEMENT_BINS, &gerror));
  bool sinkOk = sink && !gerror;
  g_clear_error(&gerror);
  if (!playbin || !sinkOk) {
    g_free(uri);
    return nullptr;
  }
  // Audio only: a file that also carries pictures must not open a video window.
  gst_util_set_object_arg(G_OBJECT(playbin.get()), "flags", "audio+soft-volume");
  g_object_set(playbin.get(), "uri", uri, "audio-sink", sink.get(), nullptr);
  g_free(uri);
  return std::make_shared<GstSound>(std::move(playbin), std::move(sink));
}

}  // namespace mw::gtk
