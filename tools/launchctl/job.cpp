/*
 * Turns a property list file into a Job, or into a JobError with an errno-style code. readJob gets
 * the bytes from readTrustedFile, which resolves links and applies the common trusted-read
 * ownership checks. It parses them with libplist, holding the tree in a PlistPtr so that every
 * return frees it, then checks Label and ProgramArguments before copying the optional string and
 * boolean keys. Every content problem comes back from invalid as EINVAL with a reason.
 */
#include "launchctl/job.h"

#include <plist/plist.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>

#include "common/trusted_files.h"
#include "launchctl/target.h"

namespace launchctl {

namespace {

// Agent property lists are a few hundred bytes; anything this large is not one.
constexpr std::size_t kMaxPlistSize = 1 << 20;

// Adopts the root node returned by the parser and frees the whole tree.
struct PlistFree {
  void operator()(void* node) const { plist_free(static_cast<plist_t>(node)); }
};
using PlistPtr = std::unique_ptr<void, PlistFree>;

// The list's bytes, read from the file whose owner and folders were checked.
std::variant<std::string, JobError> readTrustedFile(const std::string& path,
                                                    const ListOwner& owner) {
  // A link to the list is followed, so that the folders examined are those it is really in.
  char resolved[PATH_MAX];
  // The code is realpath's errno with an empty reason; a missing file, for example, gives 2.
  if (::realpath(path.c_str(), resolved) == nullptr) {
    return JobError{errno, ""};
  }
  mw::files::TrustedRead read =
      mw::files::readTrusted(resolved, kMaxPlistSize, owner.uid, owner.home);
  if (read.content) {
    return *read.content;
  }
  // When there is no content and the error is 0, the ownership checks refused the file, and
  // read.untrusted becomes the reason under kBadOwnership (122). Any other errno carries only its
  // code.
  switch (read.error) {
    case 0:
      return JobError{kBadOwnership, read.untrusted};
    case EFBIG:
      return JobError{EFBIG, "the file is too large for a property list"};
    case EINVAL:
      return JobError{EINVAL, "not a regular file"};
    default:
      return JobError{read.error, ""};
  }
}

JobError invalid(std::string reason) { return JobError{EINVAL, std::move(reason)}; }

std::optional<std::string> stringValue(plist_t node) {
  if (node == nullptr || plist_get_node_type(node) != PLIST_STRING) {
    return std::nullopt;
  }
  char* value = nullptr;
  plist_get_string_val(node, &value);
  // libplist allocates the value; it is copied and then released with std::free.
  if (value == nullptr) {
    return std::nullopt;
  }
  std::string result(value);
  std::free(value);
  return result;
}

// An absent optional key leaves `out` unchanged; a present one must be a string.
bool readOptionalString(plist_t dict, const char* key, std::string& out) {
  plist_t node = plist_dict_get_item(dict, key);
  if (node == nullptr) {
    return true;
  }
  std::optional<std::string> value = stringValue(node);
  // A present key of another type fails and leaves `out` unchanged.
  if (!value) {
    return false;
  }
  out = *value;
  return true;
}

bool readOptionalBool(plist_t dict, const char* key, bool& out) {
  plist_t node = plist_dict_get_item(dict, key);
  if (node == nullptr) {
    return true;
  }
  if (plist_get_node_type(node) != PLIST_BOOLEAN) {
    return false;
  }
  uint8_t value = 0;
  plist_get_bool_val(node, &value);
  // Any nonzero byte counts as true.
  out = value != 0;
  return true;
}

}  // namespace

std::string describeCode(int code) {
  return code == kBadOwnership ? "Path had bad ownership/permissions" : std::strerror(code);
}

std::variant<Job, JobError> readJob(const std::string& path, const ListOwner& owner) {
  auto bytes = readTrustedFile(path, owner);
  if (auto* error = std::get_if<JobError>(&bytes)) {
    return *error;
  }
  const std::string& text = std::get<std::string>(bytes);

  plist_t parsed = nullptr;
  // The return value is ignored; a failed parse shows as parsed still being null.
  plist_from_memory(text.data(), static_cast<uint32_t>(text.size()), &parsed);
  PlistPtr root(parsed);
  if (!root) {
    return invalid("not a well-formed property list");
  }
  if (plist_get_node_type(parsed) != PLIST_DICT) {
    return invalid("the property list is not a dictionary");
  }

  Job job;
  std::optional<std::string> label = stringValue(plist_dict_get_item(parsed, "Label"));
  // An empty Label is refused here, before isUsableLabel sees it.
  if (!label || label->empty()) {
    return invalid("no Label string");
  }
  if (!isUsableLabel(*label)) {
    return invalid("the Label cannot name a job");
  }
  job.label = *label;

  plist_t arguments = plist_dict_get_item(parsed, "ProgramArguments");
  // Refusing an empty array guarantees that front() below has an element.
  if (arguments == nullptr || plist_get_node_type(arguments) != PLIST_ARRAY ||
      plist_array_get_size(arguments) == 0) {
    return invalid("no ProgramArguments array");
  }
  for (uint32_t i = 0; i < plist_array_get_size(arguments); ++i) {
    std::optional<std::string> argument = stringValue(plist_array_get_item(arguments, i));
    if (!argument) {
      return invalid("ProgramArguments holds something other than a string");
    }
    job.programArguments.push_back(std::move(*argument));
  }
  // Only the program's path must be non-empty; later arguments may be empty strings.
  if (job.programArguments.front().empty()) {
    return invalid("the program's path is empty");
  }

  struct StringKey {
    const char* name;
    std::string* value;
  };
  // An absent key leaves the Job's default: an empty string here, false in the boolean loop below.
  for (StringKey key : {StringKey{"WorkingDirectory", &job.workingDirectory},
                        StringKey{"StandardOutPath", &job.standardOutPath},
                        StringKey{"StandardErrorPath", &job.standardErrorPath}}) {
    if (!readOptionalString(parsed, key.name, *key.value)) {
      return invalid(std::string(key.name) + " is not a string");
    }
  }
  struct BoolKey {
    const char* name;
    bool* value;
  };
  for (BoolKey key : {BoolKey{"RunAtLoad", &job.runAtLoad}, BoolKey{"KeepAlive", &job.keepAlive}}) {
    if (!readOptionalBool(parsed, key.name, *key.value)) {
      return invalid(std::string(key.name) + " is not a boolean");
    }
  }
  return job;
}

}  // namespace launchctl
