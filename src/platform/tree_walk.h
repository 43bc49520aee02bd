// Walking a folder tree for a copy (publishing, export) that may take only what lies inside a
// root folder, by descriptors: a folder swapped for a link while the walk goes on leads nowhere.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <string>

#include "platform/found_file.h"
#include "platform/held_folder.h"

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

// Walks the folder `start` names below `root` (the root itself when empty) and its subfolders in
// listing order. Every entry is opened from its folder's descriptor without following a link.
// A link is followed only as far as the kernel lets it stay inside `root`: one that leads out of
// it, into a ".git" folder of it, back to a folder being walked (a loop), or to a folder already
// entered through another link is passed over, and so are broken links, named pipes, sockets
// and devices. A link that stays inside counts as what it points to. Error paths are relative to
// `root`. The first listing error or visitor error ends the walk.
std::expected<void, WalkError> walk_inside(const HeldFolder& root, const std::filesystem::path& start,
                                           const TreeVisitor& visitor);

// The same for a root named by path (reached with links followed: a folder the caller trusts)
// and a start that lies below it by name; error paths are full paths.
std::expected<void, WalkError> walk_inside(const std::filesystem::path& root, const std::filesystem::path& start,
                                           const TreeVisitor& visitor);

}  // namespace platform
