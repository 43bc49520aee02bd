/*
 * Mounts a size-limited tmpfs and can then fill it or turn it read-only. An empty error_ doubles
 * as the sign that the mount was made, and the destructor relies on it to unmount no more than
 * this object mounted.
 */
#include "support/small_disk.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

namespace test_support {

SmallDisk::SmallDisk(const std::filesystem::path& folder, size_t bytes) : folder_(folder) {
  const char* private_mounts = std::getenv("SORVANEL_TEST_PRIVATE_MOUNTS");
  if (!private_mounts || std::string(private_mounts) != "1") {
    error_ = "no private mount namespace (run through tests/support/netns-run.sh as root)";
    return;
  }
  std::filesystem::create_directories(folder);
  std::string options = "size=" + std::to_string(bytes) + ",mode=0755";
  if (::mount("tmpfs", folder.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
    error_ = std::string("cannot mount a tmpfs: ") + std::strerror(errno);
  }
}

SmallDisk::~SmallDisk() {
  // MNT_DETACH takes the folder out of the tree even while files on it are still open.
  if (error_.empty()) ::umount2(folder_.c_str(), MNT_DETACH);
}

void SmallDisk::fill(const std::filesystem::path& filler) const {
  int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  static const char block[4096] = {};
  for (size_t piece : {sizeof block, size_t{1}}) {  // whole pages, then any byte left over
    // A write may be cut short near the end; it still counts as progress, and the loop stops once
    // nothing more is accepted.
    while (::write(fd, block, piece) > 0) {
    }
  }
  ::close(fd);
}

bool SmallDisk::make_read_only() const {
  // A remount replaces the flags, so nosuid and nodev are given again. It fails while a file on
  // the disk is open for writing.
  return ::mount(nullptr, folder_.c_str(), nullptr, MS_REMOUNT | MS_RDONLY | MS_NOSUID | MS_NODEV, nullptr) == 0;
}

}  // namespace test_support
