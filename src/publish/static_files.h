// Answering GETs with files: project previews, published sites and the shell bundle.
#pragma once

#include <filesystem>
#include <string_view>

#include "publish/response.h"

namespace publish {

// GET /preview/...: a file of DATA_DIR/projects, with the cross-origin headers.
Response serve_preview(const Request& request);
// GET /p/...: a file of the published folder, without cross-origin headers.
Response serve_static(const Request& request, const std::filesystem::path& root, std::string_view target);
// Every other GET: a file of the shell bundle, or its index.html for client-side routes.
Response serve_shell(const Request& request);

}  // namespace publish
