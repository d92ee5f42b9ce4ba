// A launchd job as described by its property list: the subset of keys the stand-in honours.
#pragma once

#include <string>
#include <variant>
#include <vector>

namespace launchctl {

struct Job {
  std::string label;
  std::vector<std::string> programArguments;  // never empty; the first names the program
  std::string workingDirectory;               // empty: the root folder, as under launchd
  bool runAtLoad = false;
  bool keepAlive = false;
  std::string standardOutPath;    // empty: the null device
  std::string standardErrorPath;  // empty: the null device
};

// Why a property list could not be used. `code` is an errno value, reported the way launchd
// reports a failed bootstrap ("Bootstrap failed: 22: Invalid argument"); `reason` says what is
// wrong with the contents, and is empty when the file could not be read at all.
struct JobError {
  int code = 0;
  std::string reason;
};

// Reads the XML or binary property list at `path`. Keys other than those in `Job` are ignored;
// Label and a non-empty ProgramArguments array of strings are required, and every key that is
// present must have the type launchd expects.
std::variant<Job, JobError> readJob(const std::string& path);

}  // namespace launchctl
