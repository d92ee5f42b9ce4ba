// File helpers shared by the stand-in's parts: the messages they give, folders, whole files.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

namespace launchctl {

// "WHAT: the reason errno `error` gives", the form of every file error the stand-in reports.
std::string describe(const std::string& what, int error);

// Creates the missing folders of an absolute path, each with `mode` (less the umask); folders
// that exist are left as they are. On failure, `error` says which folder and why.
bool makeFolders(const std::string& path, mode_t mode, std::string& error);

// Writes all of `bytes`, retrying when interrupted.
bool writeAll(int fd, const std::string& bytes);

// Replaces the file at `path` in one step, so a reader sees the old text or the new one and
// never half of it: the text goes into a temporary file of a fresh random name beside it,
// created exclusively (never through a link someone planted), with exactly `mode`, flushed to
// disk and renamed over the target. On failure the old file stays and `error` says why.
bool writeAtomically(const std::string& path, const std::string& text, mode_t mode,
                     std::string& error);

// A whole file's text; no value when it cannot be opened or read, or is a symbolic link: the
// stand-in's own files never are.
std::optional<std::string> readText(const std::string& path);

}  // namespace launchctl
