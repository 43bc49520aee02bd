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
#include "publish/page_list.h"
#include "publish/request_utils.h"
#include "publish/site_path.h"
#include "publish/state.h"

namespace fs = std::filesystem;
using platform::FoundFile;

namespace publish {
namespace {

std::string_view strip_every(std::string_view path, std::string_view prefix) {
  while (path.starts_with(prefix)) path.remove_prefix(prefix.size());
  return path;
}

// Where a shell path leads, judged on its real path: links followed, "." and ".." resolved.
struct Lookup {
  enum { inside, outside, missing } verdict;
  bool regular = false;                          // it is inside and a regular file
  std::optional<platform::http::FileBody> body;  // ... opened for reading, when it could be
};

// The file's bytes to send; only a regular file is ever opened for reading, so a named pipe,
// a socket or a device is never waited on.
std::optional<platform::http::FileBody> readable(const FoundFile& file) {
  if (!file.is_regular()) return std::nullopt;
  int fd = file.open_for_reading();
  if (fd < 0) return std::nullopt;
  return platform::http::FileBody::adopt(fd, file.size());
}

// What a walk without links opened inside the root. None when such a walk cannot tell:
// something that is neither a regular file nor a folder.
std::optional<Lookup> opened_inside(int fd) {
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !(S_ISREG(info.st_mode) || S_ISDIR(info.st_mode))) {
    ::close(fd);
    return std::nullopt;
  }
  Lookup lookup{Lookup::inside, S_ISREG(info.st_mode), std::nullopt};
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
std::optional<Lookup> plain_look_up(const fs::path& root, const fs::path& candidate) {
  for (const auto& part : candidate) {
    if (part == "..") return std::nullopt;
  }
  fs::path relative = candidate.lexically_relative(root).lexically_normal();
  if (relative.empty() || *relative.begin() == "..") return std::nullopt;
  int fd = platform::open_without_links(AT_FDCWD, candidate.c_str());
  if (fd < 0) return std::nullopt;
  return opened_inside(fd);
}

// A candidate that exists is opened once (without reading rights) and judged on the path the
// kernel walked; one that does not is judged on its path, resolved as far as it exists.
Lookup look_up(const fs::path& root, const fs::path& candidate) {
  if (auto plain = plain_look_up(root, candidate)) return std::move(*plain);
  auto real_root = FoundFile::at(root);
  auto found = FoundFile::at(candidate);
  if (!real_root || !found) {
    return {platform::is_inside(root, candidate) ? Lookup::missing : Lookup::outside, false, std::nullopt};
  }
  if (!platform::real_path_within(real_root->real(), found->real())) return {Lookup::outside, false, std::nullopt};
  return {Lookup::inside, found->is_regular(), readable(*found)};
}

Response file_response(platform::http::FileBody body, const fs::path& name, bool with_cors) {
  Response response{200, {{"Content-Type", mime_for(name.string())}}, std::move(body)};
  if (with_cors) {
    for (auto& header : cors()) response.headers.push_back(std::move(header));
  }
  return response;
}

Response forbidden() { return text_response(403, "forbidden"); }
Response not_found() { return text_response(404, "not found"); }

// What a failed walk below a folder answers: one that would have left it is refused.
Response missed(int error) { return error == EXDEV ? forbidden() : not_found(); }

// A file of one site: `sites` is the folder that holds the sites (the projects folder or the
// published one), `path` the request's path and `prefix` its route's. The path names the site
// by its first segment and is served only from that site's own folder, walked from the folder's
// descriptor: no path and no link leads out of it, not even into another site. A project's
// history is not part of its pages: no path through a ".git" folder is served, whether it is
// named in the request or reached through a link.
Response serve_site(const fs::path& sites, std::string_view path, std::string_view prefix, bool with_cors) {
  auto named = site_path(path, prefix);
  if (!named) return named.error() == SitePathError::no_site ? forbidden() : not_found();
  auto all_sites = FoundFile::at(sites);
  if (!all_sites) return not_found();
  auto site = all_sites->beneath(named->site.c_str());
  if (!site) return missed(site.error());
  // The site's folder itself, not a link to another site's.
  if (site->real() != (fs::path(all_sites->real()) / named->site).native()) return forbidden();
  if (!site->is_folder()) return not_found();

  std::string inside = named->inside;
  if (inside.empty() || inside.ends_with('/')) inside += "index.html";
  auto file = site->beneath(inside.c_str());
  if (file && file->is_folder()) {
    inside += "/index.html";
    file = site->beneath(inside.c_str());
  }
  if (!file) return missed(file.error());
  if (!platform::real_path_within(site->real(), file->real())) return forbidden();  // moved meanwhile
  if (platform::has_component(inside, ".git") ||
      platform::has_component(platform::below(site->real(), file->real()), ".git")) {
    return not_found();
  }
  auto body = readable(*file);
  if (!body) return not_found();
  return file_response(std::move(*body), inside, with_cors);
}

}  // namespace

Response serve_preview(const Request& request) {
  std::string_view path = target_path(request.target);
  Response served = serve_site(data_dir() / "projects", path, "/preview/", true);
  // A project without a start page shows the list of its pages.
  if (served.status == 404) {
    if (auto listing = page_list_response(strip_preview_prefix(path))) return std::move(*listing);
  }
  return served;
}

Response serve_static(const Request&, const fs::path& root, std::string_view target) {
  return serve_site(root, target_path(target), "/p/", false);
}

Response serve_shell(const Request& request) {
  fs::path root = shell_dir();
  // A path that names no file (one that does not decode included) is a client-side route.
  auto relative = percent_decoded(strip_every(target_path(request.target), "/"));
  fs::path candidate = root / fs::path(!relative || relative->empty() ? "index.html" : *relative);
  Lookup lookup = look_up(root, candidate);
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
