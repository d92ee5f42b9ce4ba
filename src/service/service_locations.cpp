#include "service/studio_service.h"

namespace mw {

namespace {

// Only a string counts; a missing value or one of another kind falls back to the default.
std::optional<std::string> infoString(const platform::Bundle& bundle, const std::string& key) {
  auto value = bundle.infoValue(key);
  if (!value || value->kind != platform::InfoValue::Kind::String) return std::nullopt;
  return value->text;
}

}  // namespace

std::string StudioService::studioDir() const {
  if (auto configured = infoString(platform_.bundle, "MWStudioDir")) return *configured;
  return platform_.environment.homeDirectory().string() + "/Desktop/Marlwick/studio";
}

std::string StudioService::python() const {
  if (auto configured = infoString(platform_.bundle, "MWPython")) return *configured;
  return studioDir() + "/../bots/.venv/bin/python";
}

std::string StudioService::uid() const { return std::to_string(platform_.environment.userId()); }

std::string StudioService::plistPath() const {
  return platform_.environment.homeDirectory().string() + "/Library/LaunchAgents/" +
         values_.AGENT_LABEL + ".plist";
}

}  // namespace mw
