#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <sys/types.h>

namespace mw::files {

enum class Links { NotFollowed, Followed };

// Reads a whole small file. No value when it is missing, unreadable, not a regular file, or
// larger than `maxBytes`: state files are tiny, and a huge one is damage, not data. A
// symbolic link reads as no value too unless `links` says otherwise: the program's own state
// files are never links, and following one would show whatever file it points at.
std::optional<std::string> readSmall(const std::filesystem::path& path,
                                     std::size_t maxBytes = 64 * 1024,
                                     Links links = Links::NotFollowed);

// Takes away every permission bit outside `mode` from a regular file, without following a
// symbolic link: the mode is changed on the file that was opened, never on a link's target.
// Returns false when there is no such file or its mode could not be changed.
bool restrictMode(const std::filesystem::path& path, mode_t mode);

// Replaces the file in one step: a temporary file in the same folder, written, flushed to
// disk and renamed over the target. Returns false, and leaves the old content in place, on
// any failure. With no `exactMode` the file is created with the default mode, so the user's
// umask decides; a secret passes its mode (0600), which the file has from the first moment,
// whatever the umask.
bool writeAtomically(const std::filesystem::path& path, const std::string& content,
                     std::optional<mode_t> exactMode = std::nullopt);

// Creates the folder and its missing parents; existing ones keep their mode. With no
// `exactMode` the folders created get the default mode, so the user's umask decides; a
// private folder passes its mode (0700), which it gets whatever the umask. Returns false when
// the folder does not exist afterwards.
bool createDirectories(const std::filesystem::path& path,
                       std::optional<mode_t> exactMode = std::nullopt);

// Deletes the file. Returns true when it is gone afterwards: a file that was missing already
// counts as deleted, one that could not be removed (a read-only folder) does not.
bool remove(const std::filesystem::path& path);

}  // namespace mw::files
