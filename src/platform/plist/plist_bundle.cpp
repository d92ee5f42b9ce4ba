#include "platform/plist/plist_bundle.h"

#include <plist/plist.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>

#include "common/files.h"

namespace mw::plist {

namespace {

struct PlistDeleter {
  void operator()(plist_t node) const { plist_free(node); }
};
using PlistPtr = std::unique_ptr<void, PlistDeleter>;

}  // namespace

PlistBundle::PlistBundle(std::filesystem::path root) : root_(std::move(root)) {}

std::filesystem::path PlistBundle::rootOfRunningProgram() {
  std::error_code error;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return std::filesystem::current_path(error);
  return exe.parent_path().parent_path();
}

std::filesystem::path PlistBundle::resourceDirectory() const {
  return root_ / "share" / "marlwick-studio";
}

std::optional<platform::InfoValue> PlistBundle::infoValue(const std::string& key) const {
  // An information dictionary is a few hundred bytes; anything huge is not one. It is part
  // of the installation, which may well be made of links.
  auto bytes = files::readSmall(infoPlistPath(), 1024 * 1024, files::Links::Followed);
  if (!bytes || bytes->empty()) return std::nullopt;
  plist_t raw = nullptr;
  plist_from_memory(bytes->data(), static_cast<uint32_t>(bytes->size()), &raw);
  PlistPtr root(raw);
  if (!root || plist_get_node_type(root.get()) != PLIST_DICT) return std::nullopt;
  plist_t item = plist_dict_get_item(root.get(), key.c_str());
  if (!item) return std::nullopt;
  if (plist_get_node_type(item) != PLIST_STRING) return platform::InfoValue{};
  char* text = nullptr;
  plist_get_string_val(item, &text);
  platform::InfoValue value{platform::InfoValue::Kind::String, text ? text : ""};
  std::free(text);
  return value;
}

std::optional<std::string> PlistBundle::identifier() const {
  auto value = infoValue("CFBundleIdentifier");
  if (!value || value->kind != platform::InfoValue::Kind::String || value->text.empty())
    return std::nullopt;
  return value->text;
}

std::optional<std::filesystem::path> PlistBundle::resource(const std::string& name,
                                                           const std::string& extension) const {
  auto path = resourceDirectory() / (name + "." + extension);
  std::error_code error;
  if (!std::filesystem::is_regular_file(path, error)) return std::nullopt;
  return path;
}

std::filesystem::path PlistBundle::helperTool(const std::string& name) const {
  return root_ / "libexec" / "marlwick-studio" / name;
}

}  // namespace mw::plist
