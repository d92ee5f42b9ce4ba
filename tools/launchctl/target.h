// Parsing of launchd's domain and service targets ("gui/501", "gui/501/app.example").
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

namespace launchctl {

struct ServiceTarget {
  uid_t uid = 0;
  std::string label;
};

// "gui/" followed by a decimal user id. Any user id is accepted: the stand-in keeps one state
// folder for the user running it, so the id only has to be well-formed.
std::optional<uid_t> parseDomainTarget(std::string_view text);

// "gui/" followed by a decimal user id, "/" and a job label.
std::optional<ServiceTarget> parseServiceTarget(std::string_view text);

// A label names the job's files in the state folder, so it must be usable as a file name:
// not empty, no "/", no control characters, not "." or "..", and not overly long.
bool isUsableLabel(std::string_view label);

}  // namespace launchctl
