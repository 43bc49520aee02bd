#include "publish/static_files.h"

#include <fcntl.h>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/files.h"
#include "platform/found_file.h"
#include "platform/http/http_server.h"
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
  bool regular = false;                          // it is inside and a regular file
  std::optional<platform::http::FileBody> body;  // ... opened for reading, when it could be
  std::string relative;                          // its real path below the real root
};

// The file's bytes to send; only a regular file is ever opened for reading, so a named pipe,
// a socket or a device is never waited on.
std::optional<platform::http::FileBody> readable(const FoundFile& file) {
  if (!file.is_regular()) return std::nullopt;
  int fd = file.open_for_reading();
  if (fd < 0) return std::nullopt;
  return platform::http::FileBody::adopt(fd, file.size());
}

// What a walk without links opened inside the root, whose real path below the root is
// `relative`. A folder stands for its index.html with `index_for_folder`, and `candidate` then
// becomes that file. None when such a walk cannot tell: a missing index or one reached through
// a link, or something that is neither a regular file nor a folder.
std::optional<Lookup> opened_inside(int fd, std::string relative, fs::path& candidate, bool index_for_folder) {
  struct stat info {};
  bool known = ::fstat(fd, &info) == 0;
  if (known && S_ISDIR(info.st_mode) && index_for_folder) {
    int index = platform::open_without_links(fd, "index.html");
    ::close(fd);
    if (index < 0) return std::nullopt;
    fd = index;
    candidate /= "index.html";
    relative = relative.empty() ? "index.html" : relative + "/index.html";
    known = ::fstat(fd, &info) == 0;
  }
  if (!known || !(S_ISREG(info.st_mode) || S_ISDIR(info.st_mode))) {
    ::close(fd);
    return std::nullopt;
  }
  Lookup lookup{Lookup::inside, S_ISREG(info.st_mode), std::nullopt, std::move(relative)};
  if (lookup.regular) {
    lookup.body = platform::http::FileBody::adopt(fd, static_cast<uint64_t>(info.st_size));
  } else {
    ::close(fd);
  }
  return lookup;
}

// The common case, in two system calls and no path resolution: when the kernel reaches the
// candidate going only down, without meeting a link anywhere on its path, the root's real path
// and the candidate's are their paths, normalised, so the candidate is inside exactly when its
// path lies below the root's. None for any other candidate (missing, reached through a link, or
// with a ".." that a folder moved meanwhile could lead elsewhere), which look_up then judges on
// real paths.
std::optional<Lookup> plain_look_up(const fs::path& root, fs::path& candidate, bool index_for_folder) {
  for (const auto& part : candidate) {
    if (part == "..") return std::nullopt;
  }
  fs::path relative = candidate.lexically_relative(root).lexically_normal();
  if (relative.empty() || *relative.begin() == "..") return std::nullopt;
  int fd = platform::open_without_links(AT_FDCWD, candidate.c_str());
  if (fd < 0) return std::nullopt;
  std::string real = relative == "." ? "" : relative.string();
  while (real.ends_with('/')) real.pop_back();
  return opened_inside(fd, std::move(real), candidate, index_for_folder);
}

// A candidate that exists is opened once (without reading rights) and judged on the path the
// kernel walked; one that does not is judged on its path, resolved as far as it exists. With
// `index_for_folder`, a folder stands for its index.html and `candidate` becomes that file.
Lookup look_up(const fs::path& root, fs::path& candidate, bool index_for_folder) {
  if (auto plain = plain_look_up(root, candidate, index_for_folder)) return std::move(*plain);
  auto real_root = FoundFile::at(root);
  auto found = FoundFile::at(candidate);
  if (index_for_folder && found && found->is_folder()) {
    candidate /= "index.html";
    found = found->child("index.html");
  }
  if (!real_root || !found) {
    return {platform::is_inside(root, candidate) ? Lookup::missing : Lookup::outside, false, std::nullopt, {}};
  }
  if (!platform::real_path_within(real_root->real(), found->real())) {
    return {Lookup::outside, false, std::nullopt, {}};
  }
  std::string relative(platform::below(real_root->real(), found->real()));
  return {Lookup::inside, found->is_regular(), readable(*found), std::move(relative)};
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
  if (!lookup.body) return text_response(404, "not found");
  return file_response(std::move(*lookup.body), candidate, with_cors);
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
  std::optional<platform::http::FileBody> body;
  if (lookup.verdict == Lookup::inside && lookup.regular) {
    body = std::move(lookup.body);
  } else {
    candidate = root / "index.html";
    if (auto index = FoundFile::at(candidate)) body = readable(*index);
  }
  if (!body) {
    return Response{503,
                    {{"Content-Type", "text/plain; charset=utf-8"}},
                    std::string("Sorvanel shell bundle not found. Build the shell bundle into "
                                "resources/shell-dist before starting Sorvanel from its sources.")};
  }
  return file_response(std::move(*body), candidate, true);
}

}  // namespace publish
