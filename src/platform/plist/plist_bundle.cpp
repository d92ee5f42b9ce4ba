/*
 * Implements the bundle's lookups over an install prefix: resources and helper tools are paths
 * under fixed folders, and info values come from property lists parsed with libplist on every
 * call. infoValue first asks the user's Info.plist for the few user keys, through userValue, which
 * reads it with files::readTrusted and reports each distinct refusal once through complainOnce.
 * Only when that gives nothing is the bundle's own Info.plist parsed. Nothing is kept between
 * calls except the set of reasons already reported, guarded by a mutex so concurrent const lookups
 * can share it.
 */
#include "platform/plist/plist_bundle.h"

#include <plist/plist.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "common/files.h"
#include "common/trusted_files.h"

namespace mw::plist {

namespace {

namespace fs = std::filesystem;

// An information dictionary is a few hundred bytes; anything huge is not one.
constexpr std::size_t kMaxInfoPlistSize = 1024 * 1024;

// The keys a user may set for themselves: where their Studio is. The bundle's identity and
// version stay the installation's.
constexpr const char* kUserKeys[] = {"MWStudioDir", "MWPython", "MWHosts"};

// Lets unique_ptr own a libplist node tree, freeing the whole tree with plist_free when the
// pointer goes.
struct PlistDeleter {
  void operator()(plist_t node) const { plist_free(node); }
};
using PlistPtr = std::unique_ptr<void, PlistDeleter>;

// The dictionary in `bytes`; none when they are not a property list holding one.
PlistPtr parseDictionary(const std::string& bytes) {
  // An empty buffer is refused before it reaches the parser.
  if (bytes.empty()) return nullptr;
  plist_t raw = nullptr;
  // Both callers cap the bytes at kMaxInfoPlistSize, so the size fits the 32-bit length the parser
  // takes.
  plist_from_memory(bytes.data(), static_cast<uint32_t>(bytes.size()), &raw);
  PlistPtr root(raw);
  // A list whose root is an array or a string is dropped as well, so callers only ever get a
  // dictionary.
  if (!root || plist_get_node_type(root.get()) != PLIST_DICT) return nullptr;
  return root;
}

// The entry for `key`, told apart: absent (nothing), a string, or of another kind.
std::optional<platform::InfoValue> entry(plist_t dictionary, const std::string& key) {
  plist_t item = plist_dict_get_item(dictionary, key.c_str());
  if (!item) return std::nullopt;
  // A default InfoValue rather than nothing keeps the key present, which in infoValue stops the
  // fallback to the bundle's entry.
  if (plist_get_node_type(item) != PLIST_STRING) return platform::InfoValue{};
  char* text = nullptr;
  plist_get_string_val(item, &text);
  // libplist returns an allocated copy of the string, freed with std::free once it is copied; a
  // null text becomes an empty string.
  platform::InfoValue value{platform::InfoValue::Kind::String, text ? text : ""};
  std::free(text);
  return value;
}

fs::path absoluteVariable(const char* name) {
  const char* value = std::getenv(name);
  // Unset, empty or relative values all give an empty path, so nothing is resolved against the
  // working directory.
  return value != nullptr && value[0] == '/' ? fs::path(value) : fs::path();
}

fs::path homeFolder() {
  fs::path home = absoluteVariable("HOME");
  if (!home.empty()) return home;
  // Used when HOME is unset or relative; the password entry's folder must also be absolute to be
  // taken.
  if (const passwd* entry = ::getpwuid(::getuid()); entry && entry->pw_dir[0] == '/') {
    return entry->pw_dir;
  }
  return {};
}

}  // namespace

PlistBundle::PlistBundle(fs::path root)
    : PlistBundle(std::move(root), userInfoPlistPath(), ::getuid(), homeFolder()) {}

PlistBundle::PlistBundle(fs::path root, fs::path userInfoPlist, uid_t userId, fs::path home)
    : root_(std::move(root)),
      userInfoPlist_(std::move(userInfoPlist)),
      userId_(userId),
      home_(std::move(home)) {}

fs::path PlistBundle::rootOfRunningProgram() {
  std::error_code error;
  auto exe = fs::read_symlink("/proc/self/exe", error);
  // When the executable link cannot be read, the working directory is used instead; if that fails
  // too, an empty path comes back.
  if (error) return fs::current_path(error);
  // Two levels up from the executable: /opt/x/bin/prog gives /opt/x.
  return exe.parent_path().parent_path();
}

fs::path PlistBundle::userInfoPlistPath() {
  fs::path config = absoluteVariable("XDG_CONFIG_HOME");
  if (config.empty()) {
    const fs::path home = homeFolder();
    // With neither an absolute XDG_CONFIG_HOME nor a home folder, the empty path makes userValue
    // read nothing.
    if (home.empty()) return {};
    config = home / ".config";
  }
  return config / "marlwick-studio" / "Info.plist";
}

fs::path PlistBundle::resourceDirectory() const { return root_ / "share" / "marlwick-studio"; }

std::optional<platform::InfoValue> PlistBundle::infoValue(const std::string& key) const {
  // Only the listed keys consult the user's file; CFBundleIdentifier, for one, goes straight to
  // the bundle.
  for (const char* userKey : kUserKeys) {
    if (key != userKey) continue;
    // A user entry of any kind returns here; a missing entry or refused file falls through to the
    // bundle's.
    if (auto own = userValue(key)) return own;
  }
  // The bundle is part of the installation, which may well be made of links.
  auto bytes = files::readSmall(infoPlistPath(), kMaxInfoPlistSize, files::Links::Followed);
  PlistPtr dictionary = bytes ? parseDictionary(*bytes) : nullptr;
  if (!dictionary) return std::nullopt;
  return entry(dictionary.get(), key);
}

std::optional<platform::InfoValue> PlistBundle::userValue(const std::string& key) const {
  if (userInfoPlist_.empty()) return std::nullopt;
  const files::TrustedRead read =
      files::readTrusted(userInfoPlist_, kMaxInfoPlistSize, userId_, home_);
  if (!read.content) {
    // No file, or no folder for it, is the usual case: the bundle's values stand.
    if (read.error == ENOENT || read.error == ENOTDIR) return std::nullopt;
    // No content with error 0 means readTrusted refused the file, with its reason in untrusted.
    if (read.error == 0) {
      complainOnce(read.untrusted);
    } else if (read.error == ELOOP) {
      complainOnce("it is a symbolic link");
    } else if (read.error == EFBIG) {
      complainOnce("it is too large for an information dictionary");
    } else {
      complainOnce(std::strerror(read.error));
    }
    return std::nullopt;
  }
  PlistPtr dictionary = parseDictionary(*read.content);
  if (!dictionary) {
    complainOnce("it is not a property list holding a dictionary");
    return std::nullopt;
  }
  return entry(dictionary.get(), key);
}

void PlistBundle::complainOnce(const std::string& reason) const {
  std::lock_guard<std::mutex> lock(complaintsLock_);
  // insert fails for a reason already in the set, so each distinct reason prints once per object;
  // the lock covers both the set and the print.
  if (!complaints_.insert(reason).second) return;
  std::fprintf(stderr, "marlwick-studio: %s is not used: %s\n", userInfoPlist_.c_str(),
               reason.c_str());
}

std::optional<std::string> PlistBundle::identifier() const {
  auto value = infoValue("CFBundleIdentifier");
  // A missing, non-string or empty identifier all give nothing.
  if (!value || value->kind != platform::InfoValue::Kind::String || value->text.empty())
    return std::nullopt;
  return value->text;
}

std::optional<fs::path> PlistBundle::resource(const std::string& name,
                                              const std::string& extension) const {
  auto path = resourceDirectory() / (name + "." + extension);
  std::error_code error;
  // Only a regular file counts; a folder of that name, or an error while checking, gives nothing.
  if (!fs::is_regular_file(path, error)) return std::nullopt;
  return path;
}

fs::path PlistBundle::helperTool(const std::string& name) const {
  // The path is built without checking that the tool is there.
  return root_ / "libexec" / "marlwick-studio" / name;
}

}  // namespace mw::plist
