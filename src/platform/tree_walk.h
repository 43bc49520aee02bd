// Walking a folder tree for a copy (publishing, export) that may take only what lies inside a
// root folder once links are resolved.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <string>

#include "platform/found_file.h"

namespace platform {

struct WalkError {
  std::filesystem::path path;  // the folder or file that failed
  std::string reason;          // the operating system's error text, or the walk's own
};

struct TreeVisitor {
  // Asked for each folder below the start (its path relative to the start): true to walk it,
  // false to pass it over.
  std::function<std::expected<bool, WalkError>(const std::filesystem::path& relative)> enter_folder;
  // Given each regular file, held without reading rights.
  std::function<std::expected<void, WalkError>(const std::filesystem::path& relative, const FoundFile& file)> take_file;
};

// Walks `start` and its subfolders in listing order. Only what lies inside `root` is met: a
// link that leads out of `root`, into a ".git" folder of it, back to a folder being walked (a
// loop), or to a folder already entered through another link is passed over, and so are broken
// links, named pipes, sockets and devices. A link that stays inside counts as what it points
// to. `start` must itself lie inside `root`. The first listing error or visitor error ends the
// walk.
std::expected<void, WalkError> walk_inside(const std::filesystem::path& root, const std::filesystem::path& start,
                                           const TreeVisitor& visitor);

}  // namespace platform
