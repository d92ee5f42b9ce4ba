#pragma once

// A small file system of the test's own, to see what the program does when a disk is full
// or read-only: a tmpfs mounted over a folder in a mount namespace that only a child process
// of the test has, so nothing outside that child ever sees it. Needs the right to mount
// (root, or CAP_SYS_ADMIN); elsewhere the test is skipped with the reason.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>

namespace mw::test {

// The tmpfs, as the test body sees it.
class SmallDisk {
 public:
  explicit SmallDisk(std::filesystem::path folder) : folder_(std::move(folder)) {}
  const std::filesystem::path& folder() const { return folder_; }
  // Takes every free byte (with one file beside the others), so no file can grow or be made
  // with content. Returns whether the disk is full afterwards.
  bool fill();
  // Gives the space back.
  void free();
  // Remounts the disk read-only, or writable again.
  bool setReadOnly(bool readOnly);

 private:
  std::filesystem::path folder_;
};

struct SmallDiskRun {
  // False when the child could not set the disk up; `skipReason` says why.
  bool ran = false;
  std::string skipReason;
  // True when the body ran to its end without a failed expectation.
  bool passed = false;
};

// Runs `body` in a forked child whose own mount namespace has a tmpfs of `bytes` mounted on
// `folder` (made first when missing). The body's expectations are reported by the child as
// they fail; the answer says whether any did. What the body leaves on the tmpfs goes with
// the child.
SmallDiskRun onASmallDisk(const std::filesystem::path& folder, std::size_t bytes,
                          const std::function<void(SmallDisk&)>& body);

}  // namespace mw::test
