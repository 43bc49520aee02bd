// A small tmpfs mounted on a folder for as long as the value lives, to show what the program
// does on a full or a read-only disk. It mounts only inside the private mount namespace that
// tests/support/netns-run.sh gives each test process, so nothing outside the test sees it.
#pragma once

#include <filesystem>
#include <string>

namespace test_support {

class SmallDisk {
 public:
  // Creates the folder and mounts a tmpfs of `bytes` on it; `error()` says why when it cannot.
  SmallDisk(const std::filesystem::path& folder, size_t bytes);
  ~SmallDisk();
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  // Empty when the disk is mounted; else why it is not (a test then skips).
  const std::string& error() const { return error_; }
  // Takes every free byte with the file `filler` (a path on the disk).
  void fill(const std::filesystem::path& filler) const;
  // Makes the disk read-only.
  bool make_read_only() const;

 private:
  std::filesystem::path folder_;
  std::string error_;
};

}  // namespace test_support
