// The systemd user unit that runs a launchd job: its name and its text.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "launchctl/job.h"

namespace launchctl {

// The unit's name: the label with what a unit name cannot hold escaped as systemd-escape
// does ("\x40" for "@"), and ".service". Empty when the result would be too long.
std::string unitName(const std::string& label);

// What goes into the unit beside the job itself.
struct UnitSettings {
  std::string plistPath;  // absolute; named in the unit's header, read back by print
  // Variables the program gets. A user manager gives its services its own environment, not
  // the caller's, so whatever the program relies on is written into the unit.
  std::vector<std::pair<std::string, std::string>> environment;
  std::chrono::milliseconds throttle{10'000};  // the least pause between starts
  std::chrono::milliseconds stopTimeout{3'000};
};

// The text of the unit file. None, with `error` saying why, when the job cannot be expressed
// as a unit: a path that a unit file cannot hold (a line break, trailing white space, bytes
// that are not UTF-8) or that is not absolute, for example.
std::optional<std::string> unitText(const Job& job, const UnitSettings& settings,
                                    std::string& error);

// The property-list path named in a unit written by unitText(); empty for any other file.
std::string plistPathOfUnit(const std::string& text);

}  // namespace launchctl
