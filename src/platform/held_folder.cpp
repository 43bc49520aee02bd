/*
 * Opens folders into owning descriptors, which adopt checks and wraps, and does further work with
 * openat-style calls on them. make_folders walks a path part by part: made_child opens or repairs
 * one level, and its descriptor is the base for the next. The file functions create with O_EXCL
 * and retry a bounded number of times when the name is taken. Failures travel through errno, so it
 * has to be read or saved before another call can change it.
 */
#include "platform/held_folder.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <linux/openat2.h>
#include <random>
#include <unistd.h>

#include "platform/files.h"
#include "platform/openat2.h"

namespace fs = std::filesystem;

namespace platform {
namespace {

// O_PATH gives a descriptor that serves as a base for other calls without needing read permission
// on the folder; its entries cannot be listed through it.
constexpr int FOLDER_FLAGS = O_PATH | O_DIRECTORY | O_CLOEXEC;
// How often a step is tried again when what it found was swapped meanwhile.
constexpr int ATTEMPTS = 8;

// The name later goes through c_str(), which ends at the first zero byte: "a\0b" would act on "a",
// so such a name is refused along with slashes and dots.
bool single_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

// A link, or a folder that went missing, where a folder is wanted: the link is removed (never
// followed), the folder made. False with errno set when neither applies.
bool clear_way_for_folder(int parent, const char* name) {
  struct stat info {};
  if (::fstatat(parent, name, &info, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT) return false;
  } else if (S_ISLNK(info.st_mode)) {
    if (::unlinkat(parent, name, 0) != 0 && errno != ENOENT) return false;
  } else if (!S_ISDIR(info.st_mode)) {
    errno = ENOTDIR;
    return false;
  }
  // EEXIST counts as success because something else may have made the entry since the check;
  // made_child opens the name again and finds out what it is.
  return ::mkdirat(parent, name, 0777) == 0 || errno == EEXIST;
}

// Tries to open first and clears the way only after an error that a missing folder, a link or a
// file can cause. The folder just made is not trusted by name: the next round opens it through
// child, so a swap in between costs one attempt. After eight rounds the result is ELOOP.
std::expected<HeldFolder, int> made_child(const HeldFolder& parent, const std::string& name) {
  for (int attempt = 0; attempt < ATTEMPTS; ++attempt) {
    auto child = parent.child(name);
    if (child || (child.error() != ENOENT && child.error() != ENOTDIR && child.error() != ELOOP)) return child;
    if (!clear_way_for_folder(parent.fd(), name.c_str())) return std::unexpected(errno);
  }
  return std::unexpected(ELOOP);
}

std::string random_suffix() {
  static constexpr char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  thread_local std::mt19937_64 random{std::random_device{}()};
  std::string suffix(8, ' ');
  // The size less one leaves out the terminating zero: 62 letters, so a random value of 63 picks
  // index 1, "b".
  for (char& c : suffix) c = letters[random() % (sizeof letters - 1)];
  return suffix;
}

// A new file in the folder with a name no other file has, created with O_EXCL, so nothing that
// is there (a link above all) is ever opened. Its bits are `mode` less the file-creation mask.
int create_temporary(int folder, std::string_view name, mode_t mode, std::string& temporary) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    temporary = "." + std::string(name) + ".tmp-" + random_suffix();
    int fd = ::openat(folder, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    // Only a taken name is worth another suffix; any other failure goes to the caller with
    // openat's errno.
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  errno = EEXIST;
  return -1;
}

}  // namespace

std::expected<HeldFolder, int> HeldFolder::at(const fs::path& path) { return adopt(::open(path.c_str(), FOLDER_FLAGS)); }

// Owns the descriptor from the call on, closing it when the check fails. A negative one is taken
// as an open that has just failed, so errno must still be that call's.
std::expected<HeldFolder, int> HeldFolder::adopt(int fd) {
  if (fd < 0) return std::unexpected(errno);
  struct stat info {};
  int error = ::fstat(fd, &info) != 0 ? errno : S_ISDIR(info.st_mode) ? 0 : ENOTDIR;
  if (error != 0) {
    ::close(fd);
    return std::unexpected(error);
  }
  return HeldFolder(fd);
}

std::expected<HeldFolder, int> HeldFolder::child(std::string_view name) const {
  if (!single_name(name)) return std::unexpected(EINVAL);
  // With O_NOFOLLOW a link fails (ELOOP, or ENOTDIR beside O_DIRECTORY) instead of being opened.
  return adopt(::openat(fd_, std::string(name).c_str(), FOLDER_FLAGS | O_NOFOLLOW));
}

std::expected<HeldFolder, int> HeldFolder::below(const fs::path& relative) const {
  // Opening "." yields a second descriptor for the same folder, which lives and closes
  // independently of this one.
  if (relative.empty()) return adopt(::openat(fd_, ".", FOLDER_FLAGS));
  return adopt(openat2_call(fd_, relative.c_str(), FOLDER_FLAGS, RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS));
}

int HeldFolder::open_beneath(const fs::path& relative, int flags) const {
  const char* path = relative.empty() ? "." : relative.c_str();
  return openat2_call(fd_, path, flags, RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS);
}

HeldFolder& HeldFolder::operator=(HeldFolder&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    // The -1 left behind keeps the other object's destructor from closing the descriptor now owned
    // here.
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

HeldFolder::~HeldFolder() {
  if (fd_ >= 0) ::close(fd_);
}

FileId HeldFolder::id() const {
  struct stat info {};
  ::fstat(fd_, &info);
  return {info.st_dev, info.st_ino};
}

std::string HeldFolder::real() const { return real_path_of(fd_); }

std::string real_path_of(int fd) {
  char link[32];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  char real[PATH_MAX];
  ssize_t length = ::readlink(link, real, sizeof real);
  // readlink cuts a long path silently and adds no terminator, so a completely filled buffer
  // counts as failure.
  if (length <= 0 || static_cast<size_t>(length) >= sizeof real) return {};
  return std::string(real, static_cast<size_t>(length));
}

std::expected<HeldFolder, int> hold_child_folder(const fs::path& parent, std::string_view name) {
  auto folder = HeldFolder::at(parent);
  if (!folder) return folder;
  return folder->child(name);
}

// Normalizing works on the text alone: "a/../b" becomes "b" and "a" is never made, while "../b"
// keeps its ".." and is refused below.
std::expected<HeldFolder, std::string> make_folders(const HeldFolder& base, const fs::path& relative) {
  auto current = base.below({});
  for (const auto& part : relative.lexically_normal()) {
    if (!current) break;
    std::string name = part.string();
    // A leading "/" is skipped, so "/a/b" is made as "a/b" below the base; a trailing slash gives
    // an empty part.
    if (name.empty() || name == "." || name == "/") continue;
    if (name == "..") return std::unexpected(relative.string() + ": leads out of its folder");
    current = made_child(*current, name);
  }
  if (!current) return std::unexpected(relative.string() + ": " + std::strerror(current.error()));
  return std::move(*current);
}

std::expected<HeldFolder, std::string> make_folders_below(const fs::path& base, const fs::path& relative) {
  make_dirs(base);
  auto held = HeldFolder::at(base);
  if (!held) return std::unexpected(base.string() + ": " + std::strerror(held.error()));
  auto made = make_folders(*held, relative);
  // The inner message already starts with the relative path: base "/x" and "a/b: Not a directory"
  // give "/x/a/b: Not a directory".
  if (!made) return std::unexpected(base.string() + "/" + made.error());
  return made;
}

int create_file_in(const HeldFolder& folder, std::string_view name, mode_t mode) {
  if (!single_name(name)) {
    errno = EINVAL;
    return -1;
  }
  std::string file(name);
  // O_EXCL never opens what is there, so whatever it is (a link, a pipe, a file linked from
  // elsewhere) is removed and a new file made in its place.
  for (int attempt = 0; attempt < ATTEMPTS; ++attempt) {
    int fd = ::openat(folder.fd(), file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd >= 0) {
      // The mode is set through the descriptor, so it reaches the new file even if the name has
      // been swapped by now.
      if (::fchmod(fd, mode) == 0) return fd;
      int error = errno;
      ::close(fd);
      errno = error;
      return -1;
    }
    if (errno != EEXIST) return -1;
    // ENOENT means the name is already free, so the next round can create it.
    if (::unlinkat(folder.fd(), file.c_str(), 0) != 0 && errno != ENOENT) return -1;
  }
  errno = EEXIST;
  return -1;
}

bool keep_or_create_file_in(const HeldFolder& folder, std::string_view name, mode_t mode) {
  if (!single_name(name)) {
    errno = EINVAL;
    return false;
  }
  std::string file(name);
  for (int attempt = 0; attempt < ATTEMPTS; ++attempt) {
    int fd = ::openat(folder.fd(), file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd >= 0) return ::close(fd) == 0;
    if (errno != EEXIST) return false;
    struct stat info {};
    // The check does not follow links, so a link to an existing file is still replaced. If the
    // entry vanished meanwhile, the unlink finds nothing and the loop creates it.
    if (::fstatat(folder.fd(), file.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISLNK(info.st_mode)) return true;
    if (::unlinkat(folder.fd(), file.c_str(), 0) != 0 && errno != ENOENT) return false;
  }
  errno = EEXIST;
  return false;
}

std::expected<void, std::string> write_file_atomic_in(const HeldFolder& folder, std::string_view name,
                                                      std::string_view bytes, std::optional<mode_t> mode,
                                                      std::string_view shown) {
  std::string shown_name(shown.empty() ? name : shown);
  if (!single_name(name)) return std::unexpected("cannot write " + shown_name + ": " + std::strerror(EINVAL));
  std::string temporary;
  int fd = create_temporary(folder.fd(), name, mode.value_or(0666), temporary);
  if (fd < 0) return std::unexpected("cannot write " + shown_name + ": " + std::strerror(errno));
  // Builds the message first, since close and unlinkat may change errno, then removes the
  // temporary file so that a failed write leaves the old file untouched.
  auto fail = [&](const char* what) -> std::expected<void, std::string> {
    std::string message = "cannot " + std::string(what) + " " + shown_name + ": " + std::strerror(errno);
    if (fd >= 0) ::close(fd);
    ::unlinkat(folder.fd(), temporary.c_str(), 0);
    return std::unexpected(message);
  };

  // An explicit mode is exactly that mode, whatever the mask took away at creation.
  if (mode && ::fchmod(fd, *mode) != 0) return fail("set the mode of");
  if (!write_all(fd, bytes)) return fail("write");
  // Flushed before the rename, so a crash cannot leave the final name on contents that never
  // reached the disk.
  if (::fsync(fd) != 0) return fail("flush");
  int closed = ::close(fd);
  // Cleared even when close failed, so that fail does not close a number another thread may have
  // been given.
  fd = -1;
  if (closed != 0) return fail("write");
  // A rename replaces the name itself: a link there is replaced, not followed.
  if (::renameat(folder.fd(), temporary.c_str(), folder.fd(), std::string(name).c_str()) != 0) return fail("replace");
  return {};
}

}  // namespace platform
