// Exporting a project as a ZIP file into the user's Downloads folder: its files (with the git
// history, without dependency and build folders) and a read-me on hosting it.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "export/zip_writer.h"
#include "platform/held_folder.h"
#include "platform/http/http_server.h"

namespace export_ {

// The most file data one export takes in; larger files are left out.
inline constexpr uint64_t SIZE_BUDGET = 209'715'200;  // 200 MiB

// POST /api/export {"project"}: the whole route, its own loopback check included.
platform::http::Response handle_export_request(const platform::http::Request& request);

// Appends the files of `folder` (below `root`, the root itself when empty) and its subfolders as
// entries named relative to `root`, adding their sizes to `total`. Skipped folders, .DS_Store
// files and files over the budget are left out, and so is whatever does not lie inside `root`
// once links are resolved or is reached through a link into its .git folder; the walk goes by
// descriptors (see platform::walk_inside). The first listing or read error stops the walk.
std::expected<void, std::string> add_dir_recursive(ZipWriter& archive, const platform::HeldFolder& root,
                                                   const std::filesystem::path& folder, uint64_t& total);

// The read-me that ends every export.
std::string readme_text(std::string_view project);

// A JSON answer without cross-origin headers, and a JSON string literal.
platform::http::Response json_response_private(uint16_t status, std::string body);
std::string json_str(std::string_view text);

}  // namespace export_
