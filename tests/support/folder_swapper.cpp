/*
 * Swaps a folder and a symlink atomically in a thread's loop, so that other code meets either one
 * at the same path.
 */
#include "support/folder_swapper.h"

#include <fcntl.h>
#include <sched.h>
#include <stdio.h>

namespace fs = std::filesystem;

namespace test_support {

FolderSwapper::FolderSwapper(const fs::path& folder, const fs::path& target)
    : folder_(folder), link_(folder.parent_path() / ("." + folder.filename().string() + "-swap")) {
  fs::create_directory_symlink(target, link_);
  thread_ = std::thread([this] {
    while (!stop_) {
      if (::renameat2(AT_FDCWD, folder_.c_str(), AT_FDCWD, link_.c_str(), RENAME_EXCHANGE) == 0) ++swaps_;
      ::sched_yield();
    }
  });
}

FolderSwapper::~FolderSwapper() {
  stop_ = true;
  thread_.join();
  // After an odd number of swaps the link stands in the folder's place; one more exchange restores
  // it before link_ is removed.
  if (fs::is_symlink(folder_)) ::renameat2(AT_FDCWD, folder_.c_str(), AT_FDCWD, link_.c_str(), RENAME_EXCHANGE);
  std::error_code ignored;
  fs::remove(link_, ignored);
}

}  // namespace test_support
