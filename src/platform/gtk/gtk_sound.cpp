#include "platform/gtk/gtk_sound.h"

#include <gst/gst.h>
#ifdef __GLIBC__
#include <malloc.h>
#endif
#include <unistd.h>

#include <mutex>
#include <system_error>
#include <utility>

#include "platform/gtk/glib_ptr.h"

namespace mw::gtk {

namespace {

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
