// A folder swapped for a link over and over, as a hostile agent does while the program copies
// or walks it.
#pragma once

#include <atomic>
#include <filesystem>
#include <thread>

namespace test_support {

class FolderSwapper {
 public:
  // Makes a link to `target` beside `folder` and, on a thread of its own, makes the two trade
  // places (renameat2 with RENAME_EXCHANGE) in a loop until destroyed, which leaves the folder
  // in its place again.
  FolderSwapper(const std::filesystem::path& folder, const std::filesystem::path& target);
  ~FolderSwapper();
  FolderSwapper(const FolderSwapper&) = delete;
  FolderSwapper& operator=(const FolderSwapper&) = delete;

  // How many exchanges have been made so far.
  long swaps() const { return swaps_; }

 private:
  std::filesystem::path folder_;
  std::filesystem::path link_;
  std::atomic<bool> stop_ = false;
  std::atomic<long> swaps_ = 0;
  std::thread thread_;
};

}  // namespace test_support
