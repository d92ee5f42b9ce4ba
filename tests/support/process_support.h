#pragma once

// Small helpers for tests and benchmarks that run real processes: reading files (including
// those under /proc), waiting for something another process does, and cleaning up what a
// test left running. Plain POSIX; nothing here needs GTK or GIO.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace mw::test {

// The whole of a file, byte for byte, or nothing when it cannot be opened. Use
// `.value_or("")` where a missing file should read as empty.
std::optional<std::string> readFile(const std::filesystem::path& path);

// Checks `condition` every 20 ms until it holds or `patience` has passed; returns
// condition() as last seen. For things another process does, without a main loop.
bool waitUntil(const std::function<bool()>& condition,
               std::chrono::steady_clock::duration patience = std::chrono::seconds(20));

// Whether the process exists and has not ended. A zombie counts as gone: nobody may be
// reaping orphans in this container.
bool isAlive(pid_t pid);

// The processes below `ancestor` (its children, their children, ...) whose command name (as
// /proc/<pid>/comm gives it, at most 15 characters) is `command`.
std::vector<pid_t> descendantsNamed(pid_t ancestor, const std::string& command);

// Sends SIGKILL to every process (other than this one) working in `root` or below it, or
// naming something below `root` on its command line: a service whose working folder lies
// under a test's temporary folder, and the supervisor whose property list does.
void killProcessesOf(const std::string& root);

// The command of a desktop entry (an XDG autostart entry, say) as the desktop runs it: the
// Exec value with the string escapes undone, split into words at spaces outside double
// quotes, backslash escapes inside them, and "%%" read as "%". Nothing when the file or its
// Exec key is missing.
std::optional<std::vector<std::string>> desktopEntryCommand(const std::filesystem::path& entry);

}  // namespace mw::test
