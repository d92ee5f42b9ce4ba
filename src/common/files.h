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

// Why the program may not keep its state in `folder`, or nothing when it may. Every folder
// from the one below `home` down to `folder` (or `folder` alone, when it lies outside the
// home) that exists must belong to this user (or to root) and be writable by nobody else:
// not by others, and not by a group other than the user's own private group (the one named
// after the user, with nobody else in it). Otherwise another user could put a login or a
// server of their choice there, or take the user's. A link on the way is followed and the
// folder it leads to is checked. A folder that does not exist yet is no reason: the program
// makes it itself, as its own.
std::optional<std::string> whyNotTrusted(const std::filesystem::path& folder,
                                         const std::filesystem::path& home);

// Whether the program may read and write its state in `folder` (see whyNotTrusted). When it
// may not, says why on standard error, once per folder for the whole run.
bool trustedFolder(const std::filesystem::path& folder, const std::filesystem::path& home);

// Deletes the file. Returns true when it is gone afterwards: a file that was missing already
// counts as deleted, one that could not be removed (a read-only folder) does not.
bool remove(const std::filesystem::path& path);

}  // namespace mw::files
