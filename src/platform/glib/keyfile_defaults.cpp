#include "platform/glib/keyfile_defaults.h"

#include <glib/gstdio.h>

#include <cerrno>
#include <cstring>
#include <string_view>
#include <utility>

#include "common/files.h"

namespace mw::glib {

namespace {

constexpr const char* kDefaultsGroup = "Defaults";
constexpr const char* kFramesGroup = "Frames";
// Settings are a few lines; a file far larger than this is not the user's settings.
constexpr gsize kMaxFileBytes = 1024 * 1024;

bool parses(const std::string& text) {
  g_autoptr(GKeyFile) probe = g_key_file_new();
  return g_key_file_load_from_data(probe, text.data(), text.size(), G_KEY_FILE_KEEP_COMMENTS,
                                   nullptr) != FALSE;
}

// The lines of a damaged file that still read as part of a key file: comments, blank lines,
// group headers, and entries that lie in a group. Every other line is dropped, so one bad
// line costs that line alone, not the whole file.
std::string readableLines(std::string_view text) {
  std::string kept;
  bool inGroup = false;
  while (!text.empty()) {
    const auto end = text.find('\n');
    const std::string line(text.substr(0, end));
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);

    const auto first = line.find_first_not_of(" \t\r");
    bool keep = false;
    if (first == std::string::npos || line[first] == '#') {
      keep = true;
    } else if (line[first] == '[') {
      // Entries under a header that cannot be read belong to no known group.
      keep = parses(line + "\n");
      inGroup = keep;
    } else if (inGroup) {
      keep = parses("[Check]\n" + line + "\n");
    }
    if (keep) kept += line + "\n";
  }
  return kept;
}

}  // namespace

KeyFileDefaults::KeyFileDefaults()
    : KeyFileDefaults(std::filesystem::path(g_get_user_config_dir()) / "marlwick-studio" /
                      "defaults.conf") {}

KeyFileDefaults::KeyFileDefaults(std::filesystem::path path)
    : path_(std::move(path)), file_(g_key_file_new()) {
  // Settings in a folder another user can change may be theirs (an intro that never shows, a
  // window placed off screen): the defaults apply instead, and the file is left alone for the
  // whole run, so what it holds is neither taken nor overwritten unseen.
  if (const auto why = files::whyNotTrusted(path_.parent_path(), g_get_home_dir())) {
    distrusted_ = *why;
    g_printerr(
        "marlwick-studio: settings in %s are not used: %s; the defaults apply and "
        "nothing is saved there (make the folder yours alone, for example with chmod "
        "go-w, to use it)\n",
        path_.parent_path().c_str(), why->c_str());
    return;
  }
  g_autofree gchar* contents = nullptr;
  gsize length = 0;
  if (!g_file_get_contents(path_.c_str(), &contents, &length, nullptr)) return;  // none yet
  if (length > kMaxFileBytes) {
    damaged_ = true;
    return;
  }
  const std::string text(contents, length);
  if (g_key_file_load_from_data(file_, text.data(), text.size(), G_KEY_FILE_KEEP_COMMENTS, nullptr))
    return;
  damaged_ = true;
  const std::string kept = readableLines(text);
  g_key_file_free(file_);
  file_ = g_key_file_new();
  g_key_file_load_from_data(file_, kept.data(), kept.size(), G_KEY_FILE_KEEP_COMMENTS, nullptr);
}

KeyFileDefaults::~KeyFileDefaults() {
  // The last chance for values that could not be written during the run. Whoever would show
  // the notice may be gone by now; standard error is still there.
  saveFailed_ = nullptr;
  flush();
  g_key_file_free(file_);
}

std::optional<bool> KeyFileDefaults::boolForKey(const std::string& key) const {
  g_autoptr(GError) error = nullptr;
  const gboolean value = g_key_file_get_boolean(file_, kDefaultsGroup, key.c_str(), &error);
  if (error) return std::nullopt;  // missing, or not a Boolean
  return value != FALSE;
}

void KeyFileDefaults::setBool(const std::string& key, bool value) {
  if (boolForKey(key) != value) {
    g_key_file_set_boolean(file_, kDefaultsGroup, key.c_str(), value);
    unsaved_ = true;
  }
  flush();
}

std::optional<std::string> KeyFileDefaults::windowFrame(const std::string& name) const {
  g_autofree gchar* value = g_key_file_get_string(file_, kFramesGroup, name.c_str(), nullptr);
  if (!value) return std::nullopt;
  return std::string(value);
}

void KeyFileDefaults::setWindowFrame(const std::string& name, const std::string& frame) {
  if (windowFrame(name) != frame) {
    g_key_file_set_string(file_, kFramesGroup, name.c_str(), frame.c_str());
    unsaved_ = true;
  }
  flush();
}

bool KeyFileDefaults::flush() {
  if (unsaved_ && save()) unsaved_ = false;
  return !unsaved_;
}

bool KeyFileDefaults::save() {
  if (distrusted_) {
    // Said on standard error already; the user hears it once, as for any failed save.
    reportFailure("", true);
    return false;
  }
  const std::string folder = path_.parent_path().string();
  // Settings are not secret, but the folder is made the user's alone: one others could change
  // would not be trusted at the next launch.
  if (!folder.empty()) g_mkdir_with_parents(folder.c_str(), 0700);
  if (const auto why = files::whyNotTrusted(path_.parent_path(), g_get_home_dir())) {
    reportFailure(*why, true);
    return false;
  }
  if (damaged_) {
    // The damaged original goes aside first; while it cannot, it is not overwritten.
    const std::string aside = path_.string() + ".bad";
    if (g_rename(path_.c_str(), aside.c_str()) != 0 && errno != ENOENT) {
      reportFailure("cannot move the damaged " + path_.string() +
                    " aside: " + std::strerror(errno));
      return false;
    }
    damaged_ = false;
  }
  gsize length = 0;
  g_autofree gchar* data = g_key_file_to_data(file_, &length, nullptr);
  // Written to a temporary file, flushed and renamed over the old one in one step.
  g_autoptr(GError) error = nullptr;
  if (g_file_set_contents(path_.c_str(), data, static_cast<gssize>(length), &error)) return true;
  reportFailure(error ? error->message : "unknown error");
  return false;
}

void KeyFileDefaults::reportFailure(const std::string& reason, bool distrusted) {
  if (std::exchange(failureReported_, true)) return;
  if (distrusted) {
    if (!reason.empty())
      g_printerr("marlwick-studio: settings not saved: %s; they stay in effect for this run\n",
                 reason.c_str());
  } else {
    g_printerr(
        "marlwick-studio: settings not saved: %s; they stay in effect and are saved when "
        "the disk allows\n",
        reason.c_str());
  }
  if (saveFailed_) saveFailed_(distrusted ? distrustedNotice : saveFailedNotice);
}

}  // namespace mw::glib
