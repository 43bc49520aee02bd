/*
 * Finds files as O_PATH descriptors and learns their real paths from the kernel. The lookups at,
 * child and beneath hand what they open to hold, which reads the file's state and its link in
 * /proc/self/fd, so /proc must be mounted. The resulting object owns the descriptor, and
 * open_for_reading makes a readable one from it. The path helpers at the end work on text alone
 * and expect normalised paths.
 */
#include "platform/found_file.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <fcntl.h>
#include <linux/openat2.h>
#include <unistd.h>

#include <algorithm>
#include <utility>

#include "platform/openat2.h"

namespace platform {
namespace {

std::string descriptor_link(int fd) {
  // The prefix takes 14 characters, an int at most 11 and the end one more, so 32 is enough.
  char link[32];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  return link;
}

}  // namespace

std::expected<FoundFile, int> FoundFile::hold(int fd) {
  // Relies on errno from the caller's open, so nothing may run in between that could change it.
  if (fd < 0) return std::unexpected(errno);
  struct stat info {};
  char real[PATH_MAX];
  ssize_t length = ::fstat(fd, &info) == 0 ? ::readlink(descriptor_link(fd).c_str(), real, sizeof real) : -1;
  // readlink cuts a long path off without an error, so a completely filled buffer is treated as
  // too long.
  if (length <= 0 || static_cast<size_t>(length) >= sizeof real) {
    int error = length < 0 ? errno : ENAMETOOLONG;
    ::close(fd);
    return std::unexpected(error);
  }
  return FoundFile(fd, info, std::string(real, static_cast<size_t>(length)));
}

std::expected<FoundFile, int> FoundFile::at(const std::filesystem::path& path) {
  return hold(::open(path.c_str(), O_PATH | O_CLOEXEC));
}

std::expected<FoundFile, int> FoundFile::child(const char* name) const {
  return hold(::openat(fd_, name, O_PATH | O_CLOEXEC));
}

std::expected<FoundFile, int> FoundFile::beneath(const char* path) const {
  int fd = openat2_call(fd_, path, O_PATH, RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS);
  // Only ENOSYS and EPERM lead to the plain walk below; other errors, such as EXDEV for a path
  // that leaves, are final.
  if (fd >= 0 || (errno != ENOSYS && errno != EPERM)) return hold(fd);
  auto found = hold(::openat(fd_, path, O_PATH | O_CLOEXEC));
  auto folder = child(".");  // this folder's real path now, should it have moved
  if (found && (!folder || !real_path_within(folder->real(), found->real()))) return std::unexpected(EXDEV);
  return found;
}

// The source is left with -1, so its destructor closes nothing.
FoundFile::FoundFile(FoundFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), info_(other.info_), real_(std::move(other.real_)) {}

FoundFile& FoundFile::operator=(FoundFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    info_ = other.info_;
    real_ = std::move(other.real_);
  }
  return *this;
}

FoundFile::~FoundFile() {
  if (fd_ >= 0) ::close(fd_);
}

int FoundFile::open_for_reading() const {
  // Opening a pipe or device for reading could block or have side effects, so it is refused here.
  if (!is_regular() && !is_folder()) {
    errno = EINVAL;
    return -1;
  }
  // Reopening through the descriptor's own link reaches this very inode, whatever its path
  // names by now.
  int flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | (is_folder() ? O_DIRECTORY : 0);
  return ::open(descriptor_link(fd_).c_str(), flags);
}

int open_without_links(int folder, const char* path) {
  return openat2_call(folder, path, O_RDONLY | O_NONBLOCK | O_NOCTTY, RESOLVE_NO_SYMLINKS);
}

bool real_path_within(std::string_view root, std::string_view path) {
  // The general test below fails for this root: in "/etc" the character after "/" is "e", not a
  // separator.
  if (root == "/") return path.starts_with('/');
  return path.starts_with(root) && (path.size() == root.size() || path[root.size()] == '/');
}

std::string_view below(std::string_view root, std::string_view path) {
  // With root "/a/b", the path "/a/b/c" becomes "/c" here and "c" after the loop.
  path.remove_prefix(std::min(root.size(), path.size()));
  while (path.starts_with('/')) path.remove_prefix(1);
  return path;
}

bool has_component(std::string_view relative, std::string_view name) {
  while (!relative.empty()) {
    size_t end = relative.find('/');
    // Without a further separator, end is npos and substr takes the whole rest, so the last
    // component is compared too.
    if (relative.substr(0, end) == name) return true;
    if (end == std::string_view::npos) break;
    relative.remove_prefix(end + 1);
  }
  return false;
}

}  // namespace platform
