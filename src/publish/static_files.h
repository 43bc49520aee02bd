// Answering GETs with files: project previews, published sites and the shell bundle.
#pragma once

#include <filesystem>
#include <string_view>

#include "publish/response.h"

namespace publish {

// GET /preview/<project>/...: a file of that project's folder in DATA_DIR/projects, with the
// cross-origin headers. A path that names no project (an empty first segment, ".", "..") or
// leads out of the project's folder, by itself or through a link, is refused with 403.
Response serve_preview(const Request& request);
// GET /p/<slug>/...: a file of that site's folder in the published folder `root`, by the same
// rules, without cross-origin headers.
Response serve_static(const Request& request, const std::filesystem::path& root, std::string_view target);
// Every other GET: a file of the shell bundle, or its index.html for client-side routes.
Response serve_shell(const Request& request);

}  // namespace publish
