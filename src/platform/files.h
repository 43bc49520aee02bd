// File helpers: whole reads, atomic replacement, and containment of request paths.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

#include "platform/found_file.h"
#include "platform/held_folder.h"

namespace platform {

std::expected<std::string, std::string> read_file(const std::filesystem::path& path);

// Writes all the bytes to a descriptor, going on after interrupted and partial writes; false
// when a write fails (a pipe whose reader has gone, say).
bool write_all(int fd, std::string_view bytes);

// Replaces the file in one step: the bytes go to a temporary file in the same folder, which is
// flushed and renamed over the old one, so readers see the old or the new file, never a torn one.
// The folder is the path's parent with links followed; a link in the file's place is replaced
// (see write_file_atomic_in for a folder the agent can write).
// `mode` is the new file's permission bits from its creation on (0600 for files with secrets);
// without it the file gets 0666 less the process's file-creation mask, applied by the kernel as
// the file is created. The process-wide mask is never changed, not even for a moment.
std::expected<void, std::string> write_file_atomic(const std::filesystem::path& path,
                                                   std::string_view bytes,
                                                   std::optional<mode_t> mode = std::nullopt);

// Puts the folder `staged` in the place of `target` in one step: readers of `target` see the
// old folder or the new one, never a mix or nothing. The old folder is then removed. Both must
// be on one file system (siblings, say).
std::expected<void, std::string> swap_in_folder(const std::filesystem::path& staged,
                                                const std::filesystem::path& target);

// Copies a regular file's bytes and permission bits (no set-id bits) to a new file `name` in
// `folder`, replacing whatever is there but never writing through a link; the error is the
// system's text.
std::expected<void, std::string> copy_regular_file(const FoundFile& from, const HeldFolder& folder,
                                                   std::string_view name);

// Creates a folder with its missing parents (0777 before the file-creation mask). Failures are
// ignored: they show up later as a failed read or write.
void make_dirs(const std::filesystem::path& path);

// The path with "." and ".." resolved and symbolic links followed where the path exists.
std::filesystem::path resolve(const std::filesystem::path& path);

// True when `path` lies inside `root` (or is `root`), compared component by component after
// both are resolved, so "projects2" is not inside "projects" and links that leave are caught.
bool is_inside(const std::filesystem::path& root, const std::filesystem::path& path);

}  // namespace platform
