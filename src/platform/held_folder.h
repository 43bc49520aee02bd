// Folders held open by a descriptor, and what is opened, made and written inside them without
// following a symbolic link.
//
// The agent can swap any folder it may write, or anything inside one, for a link at any moment.
// Work that names files by path would then reach wherever the link points; work done through a
// held folder's descriptor stays in that very folder, whatever its path names by now. Each
// step goes one name at a time with O_NOFOLLOW, or lets the kernel resolve a longer path that
// may never leave the folder (openat2 with RESOLVE_BENEATH).
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <sys/types.h>
#include <utility>

namespace platform {

// The identity of a file or folder, which no rename or link changes.
using FileId = std::pair<dev_t, ino_t>;

class HeldFolder {
 public:
  // The folder at `path`, links on the way followed: for the program's own places, which only
  // the user and the program write. The error is the errno of the failed open.
  static std::expected<HeldFolder, int> at(const std::filesystem::path& path);
  // Takes over an open descriptor, which must name a folder.
  static std::expected<HeldFolder, int> adopt(int fd);

  // The real folder `name` directly inside this one: one name, not "." or "..", and not a link.
  std::expected<HeldFolder, int> child(std::string_view name) const;
  // The folder `relative` names below this one with no link anywhere on the way.
  std::expected<HeldFolder, int> below(const std::filesystem::path& relative) const;
  // A new descriptor of what `relative` names below this folder (this folder itself when
  // empty), opened with `flags`. Links inside are followed as long as they stay below the
  // folder; one that leads out fails with EXDEV. -1 with errno set on failure.
  int open_beneath(const std::filesystem::path& relative, int flags) const;

  HeldFolder(HeldFolder&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  HeldFolder& operator=(HeldFolder&& other) noexcept;
  HeldFolder(const HeldFolder&) = delete;
  HeldFolder& operator=(const HeldFolder&) = delete;
  ~HeldFolder();

  int fd() const { return fd_; }
  FileId id() const;
  // The absolute path the folder has now, as the kernel knows it; empty when that cannot be read.
  std::string real() const;

 private:
  explicit HeldFolder(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// The absolute path of what the open descriptor `fd` names, as the kernel knows it now; empty
// when that cannot be read.
std::string real_path_of(int fd);

// The real folder `name` directly inside the folder at `parent` (links followed up to there:
// the program's own place), never through a link. The error is the errno of the failed open.
std::expected<HeldFolder, int> hold_child_folder(const std::filesystem::path& parent, std::string_view name);

// Opens each folder of `relative` below `base`, making those that are missing. A link found on
// the way is removed and a real folder made in its place; a file in the way is an error.
std::expected<HeldFolder, std::string> make_folders(const HeldFolder& base, const std::filesystem::path& relative);

// The folder at `path`, made with its missing parents: the part below `base` (a place of the
// program's own, reached with links followed) is made as make_folders does.
std::expected<HeldFolder, std::string> make_folders_below(const std::filesystem::path& base,
                                                          const std::filesystem::path& relative);

// Creates the file `name` in `folder` for writing, emptied, with `mode` as its permission bits
// (set exactly, whatever the file-creation mask took away). A link in its place is removed
// first, never written through. The descriptor, or -1 with errno set.
int create_file_in(const HeldFolder& folder, std::string_view name, mode_t mode);

// Makes sure the file `name` in `folder` is a real one: a file already there is kept as it is, a
// link is replaced by a new empty file with `mode` (less the file-creation mask). False with
// errno set when neither can be done.
bool keep_or_create_file_in(const HeldFolder& folder, std::string_view name, mode_t mode);

// Replaces the file `name` in `folder` in one step, as write_file_atomic does (a temporary file
// in the same folder, flushed and renamed over it). A link in its place is replaced by the file,
// never written through. Errors read "cannot <what> <shown>: <reason>", `shown` being the name
// the caller gives the file (`name` when empty).
std::expected<void, std::string> write_file_atomic_in(const HeldFolder& folder, std::string_view name,
                                                      std::string_view bytes, std::optional<mode_t> mode = std::nullopt,
                                                      std::string_view shown = {});

}  // namespace platform
