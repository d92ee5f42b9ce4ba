#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>

namespace mw::files {

// Whether a file that decides what the program runs (a launch agent's property list, the
// user's own bundle settings) can be trusted by `user`: whether anyone else could have put
// its content there.
//
// - The file is a regular file owned by the user that nobody else may write. Writable by its
//   group is accepted only when the group is the user's alone (a user private group, which
//   Debian and Ubuntu give each user, with a umask of 002 that leaves files group-writable).
// - Every folder above it up to the user's home folder, inclusive, is the user's or root's
//   and writable by nobody else under the same rule: whoever may write a folder may replace
//   what is in it.
// - Above the home folder nothing is checked: it is the system's. A file outside the home
//   folder is checked up to the root folder, where a folder others may write is accepted when
//   it is sticky and root's or the user's, as /tmp is: others may add names there but not
//   replace one of ours.
//
// `path` is the file's absolute path with no symbolic link in its folders, and `info` the
// status of the file itself, best from fstat on the descriptor that will be read, so that
// what is checked is what is read. Returns why the file cannot be trusted, as a phrase such
// as "it is writable by others" or "the folder /srv above it is owned by user 1001"; nothing
// when it can. Examining a group-writable entry walks the password database, under a lock.
std::optional<std::string> whyUntrusted(const std::filesystem::path& path, const struct stat& info,
                                        uid_t user, const std::filesystem::path& home);

// What reading such a file gave: its content, or why there is none.
struct TrustedRead {
  std::optional<std::string> content;
  // Why it could not be read, as an errno value: ENOENT (there is none), ELOOP (a symbolic
  // link at its name), EISDIR, EINVAL (not a regular file), EFBIG (larger than allowed), ...
  int error = 0;
  // With `error` 0 and no content: why others could have written it (whyUntrusted).
  std::string untrusted;
};

// Reads the small file at `path` when whyUntrusted finds nothing against it. The folders of
// `path` are resolved first, so that the folders examined are those the file is in; a link
// at the file's own name is not followed. The file is examined through the descriptor that is
// read.
TrustedRead readTrusted(const std::filesystem::path& path, std::size_t maxBytes, uid_t user,
                        const std::filesystem::path& home);

}  // namespace mw::files
