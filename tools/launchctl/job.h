// A launchd job as described by its property list: the subset of keys the stand-in honours.
#pragma once

#include <sys/types.h>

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

// launchd's code for a property list that others could have written, which it refuses: "Path
// had bad ownership/permissions". Not an errno value.
inline constexpr int kBadOwnership = 122;

// Why a property list could not be used. `code` is an errno value, reported the way launchd
// reports a failed bootstrap ("Bootstrap failed: 22: Invalid argument"), or kBadOwnership;
// `reason` says what is wrong with the file or its contents, and is empty when the file could
// not be read at all.
struct JobError {
  int code = 0;
  std::string reason;
};

// Whose property lists are used: the user running the stand-in, and their home folder.
struct ListOwner {
  uid_t uid = 0;
  std::string home;
};

// The message for a JobError's code: strerror's, or launchd's for kBadOwnership.
std::string describeCode(int code);

// Reads the XML or binary property list at `path`. A job runs whatever its list names, at
// every login, so as launchd does only a list that is `owner`'s, that nobody else may write,
// in folders nobody else may write, is read (the rule: common/trusted_files.h); any other is
// refused with kBadOwnership. Keys other than those in `Job` are ignored; Label and a
// non-empty ProgramArguments array of strings are required, and every key that is present
// must have the type launchd expects.
std::variant<Job, JobError> readJob(const std::string& path, const ListOwner& owner);

}  // namespace launchctl
