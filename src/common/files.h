#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <sys/types.h>

namespace mw::files {

// Reads a whole small file. No value when it is missing, unreadable or larger than
// `maxBytes`: state files are tiny, and a huge one is damage, not data.
std::optional<std::string> readSmall(const std::filesystem::path& path,
                                     std::size_t maxBytes = 64 * 1024);

// Replaces the file in one step: a temporary file in the same folder, created with `mode`
// from the start, written, flushed to disk and renamed over the target. Returns false, and
// leaves the old content in place, on any failure.
bool writeAtomically(const std::filesystem::path& path, const std::string& content,
                     mode_t mode = 0644);

// Creates the folder and its missing parents; the folders created get `mode`, existing ones
// keep theirs. Returns false when the folder does not exist afterwards.
bool createDirectories(const std::filesystem::path& path, mode_t mode = 0755);

// Deletes the file; a missing file is fine.
void remove(const std::filesystem::path& path);

}  // namespace mw::files
