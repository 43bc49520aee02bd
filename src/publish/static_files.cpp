#include "publish/static_files.h"

#include <algorithm>

#include "platform/files.h"
#include "platform/http_server.h"
#include "publish/request_utils.h"
#include "publish/state.h"

namespace fs = std::filesystem;

namespace publish {
namespace {

// A project's history is not part of its pages: no path through a ".git" folder is served,
// whether it is named in the request or reached through a link.
bool inside_git_folder(const fs::path& path) {
  return std::ranges::any_of(path, [](const fs::path& component) { return component == ".git"; });
}

std::string_view strip_every(std::string_view path, std::string_view prefix) {
  while (path.starts_with(prefix)) path.remove_prefix(prefix.size());
  return path;
}

// A file of a project or of the published folder; `rest` is the raw path with its route's
// prefix removed, and it never escapes `root`.
Response serve_from(const fs::path& root, std::string_view path, std::string_view rest, bool with_cors) {
  fs::path candidate = root / fs::path(rest);
  std::error_code ec;
  if (rest.empty() || fs::is_directory(candidate, ec) || path.ends_with('/')) candidate /= "index.html";
  if (!platform::is_inside(root, candidate)) return text_response(403, "forbidden");
  if (inside_git_folder(fs::path(rest)) || inside_git_folder(platform::resolve(candidate).lexically_relative(platform::resolve(root)))) {
    return text_response(404, "not found");
  }
  auto file = platform::http::FileBody::open(candidate);
  if (!file) return text_response(404, "not found");
  Response response{200, {{"Content-Type", mime_for(candidate.string())}}, std::move(*file)};
  if (with_cors) {
    for (auto& header : cors()) response.headers.push_back(std::move(header));
  }
  return response;
}

}  // namespace

Response serve_preview(const Request& request) {
  std::string_view path = target_path(request.target);
  return serve_from(data_dir() / "projects", path, strip_preview_prefix(path), true);
}

Response serve_static(const Request&, const fs::path& root, std::string_view target) {
  std::string_view path = target_path(target);
  return serve_from(root, path, strip_every(path, "/p/"), false);
}

Response serve_shell(const Request& request) {
  fs::path root = shell_dir();
  std::string_view relative = strip_every(target_path(request.target), "/");
  fs::path candidate = root / fs::path(relative.empty() ? "index.html" : relative);
  if (!platform::is_inside(root, candidate)) return text_response(403, "forbidden");
  std::error_code ec;
  if (!fs::is_regular_file(candidate, ec)) candidate = root / "index.html";
  auto file = platform::http::FileBody::open(candidate);
  if (!file) {
    return Response{503,
                    {{"Content-Type", "text/plain; charset=utf-8"}},
                    std::string("Sorvanel shell bundle not found. Build the shell bundle into "
                                "resources/shell-dist before starting Sorvanel from its sources.")};
  }
  Response response{200, {{"Content-Type", mime_for(candidate.string())}}, std::move(*file)};
  for (auto& header : cors()) response.headers.push_back(std::move(header));
  return response;
}

}  // namespace publish
