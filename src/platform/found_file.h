// Files found by path inside a root folder, checked on the path the kernel really walked.
//
// A path is opened once with its links followed but without the right to read (O_PATH): that
// never blocks on a named pipe and never opens a device or a socket. The real path of what was
// found comes from the open descriptor, so a check on it and the read that follows concern the
// same file, however the folder changes meanwhile.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <sys/stat.h>

namespace platform {

class FoundFile {
 public:
  // What `path` names, links followed; the error is the errno of the failed lookup.
  static std::expected<FoundFile, int> at(const std::filesystem::path& path);
  // What `name` names inside this folder, links followed.
  std::expected<FoundFile, int> child(const char* name) const;
  // What the relative `path` names below this folder, walked by the kernel from this folder's
  // descriptor: links are followed only while they stay below it, and a path or link that
  // would leave it (an absolute one, a ".." above it, a magic link) fails with EXDEV, however
  // the folders change meanwhile. Where the kernel cannot walk so (before Linux 5.6, or under a
  // filter), the path is walked plainly and what it reaches counts only when its real path lies
  // below this folder's.
  std::expected<FoundFile, int> beneath(const char* path) const;
  // What the open descriptor `fd` names, which this takes over (closed on failure too); the
  // error is `fd`'s errno when it is -1.
  static std::expected<FoundFile, int> hold(int fd);

  FoundFile(FoundFile&& other) noexcept;
  FoundFile& operator=(FoundFile&& other) noexcept;
  FoundFile(const FoundFile&) = delete;
  FoundFile& operator=(const FoundFile&) = delete;
  ~FoundFile();

  // The absolute path the kernel reached, without links, "." or "..".
  const std::string& real() const { return real_; }
  bool is_regular() const { return S_ISREG(info_.st_mode); }
  bool is_folder() const { return S_ISDIR(info_.st_mode); }
  uint64_t size() const { return static_cast<uint64_t>(info_.st_size); }
  mode_t permissions() const { return info_.st_mode & 07777; }

  // A new descriptor of this file or folder open for reading, which the caller owns; -1 with
  // errno set when it cannot be opened (no permission, say). Only for regular files and folders.
  int open_for_reading() const;

 private:
  FoundFile(int fd, const struct stat& info, std::string real) : fd_(fd), info_(info), real_(std::move(real)) {}
  int fd_ = -1;
  struct stat info_ {};
  std::string real_;
};

// Opens `path` (relative to the folder open as `folder`, or to the working folder with
// AT_FDCWD) for reading by a walk that follows no link, not even in the folders above it: what
// it reaches is the very file the path names, and its real path is the path itself, normalised.
// Whatever it names is opened, so callers look at what they got; a named pipe is opened without
// waiting for a writer. The descriptor, or -1 with errno set: ELOOP for a link on the way,
// ENOSYS or EPERM where the kernel or a seccomp filter does not allow such a walk.
int open_without_links(int folder, const char* path);

// True when the real path `path` is the real path `root` or lies below it, compared by whole
// components ("projects2" is not inside "projects").
bool real_path_within(std::string_view root, std::string_view path);

// The rest of `path` below `root` ("" for the root itself); only for a path within the root.
std::string_view below(std::string_view root, std::string_view path);

// True when one of the "/"-separated components of `relative` is exactly `name`.
bool has_component(std::string_view relative, std::string_view name);

}  // namespace platform
