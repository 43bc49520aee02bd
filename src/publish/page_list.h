// The preview of a project that has no index.html: a list of the pages it does have, so that
// pages an agent made under other names can be opened instead of meeting "not found".
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "publish/response.h"

namespace publish {

// The names of the .html files directly in the project's folder, sorted; none when the
// project's folder cannot be opened (it is missing, or a link).
std::optional<std::vector<std::string>> project_pages(std::string_view project);

// For a preview path (after "/preview/") that names a project's folder, "<project>/": the page
// that lists its pages. None for any other path and for a project that cannot be opened.
std::optional<Response> page_list_response(std::string_view preview_path);

}  // namespace publish
