#include "publish/static_files.h"

#include <optional>
#include <string>

#include "platform/files.h"
#include "platform/found_file.h"
#include "platform/http_server.h"
#include "platform/text.h"
#include "publish/request_utils.h"
#include "publish/state.h"

namespace fs = std::filesystem;
using platform::FoundFile;

namespace publish {
namespace {

std::string_view strip_every(std::string_view path, std::string_view prefix) {
  while (path.starts_with(prefix)) path.remove_prefix(prefix.size());
  return path;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The path as the browser meant it: every "%XX" turned back into its byte. None when an escape
// is malformed or the result is not UTF-8 or holds a NUL byte, which no file name can.
std::optional<std::string> percent_decoded(std::string_view raw) {
  std::string path;
  path.reserve(raw.size());
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '%') {
      path.push_back(raw[i]);
      continue;
    }
    int high = i + 2 < raw.size() ? hex_digit(raw[i + 1]) : -1;
    int low = high >= 0 ? hex_digit(raw[i + 2]) : -1;
    if (low < 0) return std::nullopt;
    path.push_back(static_cast<char>(high * 16 + low));
    i += 2;
  }
  if (path.find('\0') != std::string::npos || !platform::is_valid_utf8(path)) return std::nullopt;
  return path;
}

// Where a candidate path leads, judged on its real path: links followed, "." and ".." resolved.
struct Lookup {
  enum { inside, outside, missing } verdict;
  std::optional<FoundFile> file;  // what the candidate names, when it is inside the root
  std::string relative;           // its real path below the real root
};

// A candidate that exists is opened once (without reading rights) and judged on the path the
// kernel walked; one that does not is judged on its path, resolved as far as it exists. With
// `index_for_folder`, a folder stands for its index.html and `candidate` becomes that file.
Lookup look_up(const fs::path& root, fs::path& candidate, bool index_for_folder) {
  auto real_root = FoundFile::at(root);
  auto found = FoundFile::at(candidate);
  if (index_for_folder && found && found->is_folder()) {
    candidate /= "index.html";
    found = found->child("index.html");
  }
  if (!real_root || !found) {
    return {platform::is_inside(root, candidate) ? Lookup::missing : Lookup::outside, std::nullopt, {}};
  }
  if (!platform::real_path_within(real_root->real(), found->real())) return {Lookup::outside, std::nullopt, {}};
  std::string relative(platform::below(real_root->real(), found->real()));
  return {Lookup::inside, std::move(found).value(), std::move(relative)};
}

// The file's bytes to send; only a regular file is ever opened for reading, so a named pipe,
// a socket or a device is never waited on.
std::optional<platform::http::FileBody> readable(const FoundFile& file) {
  if (!file.is_regular()) return std::nullopt;
  int fd = file.open_for_reading();
  if (fd < 0) return std::nullopt;
  return platform::http::FileBody::adopt(fd, file.size());
}

Response file_response(platform::http::FileBody body, const fs::path& name, bool with_cors) {
  Response response{200, {{"Content-Type", mime_for(name.string())}}, std::move(body)};
  if (with_cors) {
    for (auto& header : cors()) response.headers.push_back(std::move(header));
  }
  return response;
}

// A file of a project or of the published folder; `rest` is the raw path with its route's
// prefix removed, and it never escapes `root`. A project's history is not part of its pages: no
// path through a ".git" folder is served, whether it is named in the request or reached
// through a link.
Response serve_from(const fs::path& root, std::string_view rest, bool with_cors) {
  auto decoded = percent_decoded(rest);
  if (!decoded) return text_response(404, "not found");
  fs::path candidate = root / fs::path(*decoded);
  bool folder_named = decoded->empty() || decoded->ends_with('/');
  if (folder_named) candidate /= "index.html";
  Lookup lookup = look_up(root, candidate, !folder_named);
  if (lookup.verdict == Lookup::outside) return text_response(403, "forbidden");
  if (lookup.verdict == Lookup::missing || platform::has_component(*decoded, ".git") ||
      platform::has_component(lookup.relative, ".git")) {
    return text_response(404, "not found");
  }
  auto body = readable(*lookup.file);
  if (!body) return text_response(404, "not found");
  return file_response(std::move(*body), candidate, with_cors);
}

}  // namespace

Response serve_preview(const Request& request) {
  return serve_from(data_dir() / "projects", strip_preview_prefix(target_path(request.target)), true);
}

Response serve_static(const Request&, const fs::path& root, std::string_view target) {
  return serve_from(root, strip_every(target_path(target), "/p/"), false);
}

Response serve_shell(const Request& request) {
  fs::path root = shell_dir();
  // A path that names no file (one that does not decode included) is a client-side route.
  auto relative = percent_decoded(strip_every(target_path(request.target), "/"));
  fs::path candidate = root / fs::path(!relative || relative->empty() ? "index.html" : *relative);
  Lookup lookup = look_up(root, candidate, false);
  if (lookup.verdict == Lookup::outside) return text_response(403, "forbidden");
  std::optional<FoundFile> file;
  if (lookup.verdict == Lookup::inside && lookup.file->is_regular()) {
    file = std::move(lookup.file);
  } else {
    candidate = root / "index.html";
    if (auto index = FoundFile::at(candidate)) file = std::move(*index);
  }
  auto body = file ? readable(*file) : std::nullopt;
  if (!body) {
    return Response{503,
                    {{"Content-Type", "text/plain; charset=utf-8"}},
                    std::string("Sorvanel shell bundle not found. Build the shell bundle into "
                                "resources/shell-dist before starting Sorvanel from its sources.")};
  }
  return file_response(std::move(*body), candidate, true);
}

}  // namespace publish
