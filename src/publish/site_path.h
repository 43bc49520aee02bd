// What the path of a preview or published request names: the site, by its first segment, and
// the file inside that site's own folder. The serving and the guard of the site's host read a
// path the same way, so both judge the same site.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace publish {

// The path as the browser meant it: every "%XX" turned back into its byte. None when an escape
// is malformed or the result is not UTF-8 or holds a NUL byte, which no file name can.
std::optional<std::string> percent_decoded(std::string_view raw);

struct SitePath {
  std::string site;    // the first segment: a single folder name, never empty, "." or ".."
  std::string inside;  // the rest after the site's "/", decoded; empty for the site itself
  bool dot_segment = false;  // some segment of `inside` is "." or ".." (a browser sends none)
};

enum class SitePathError {
  undecodable,  // the path does not decode (see percent_decoded)
  no_site,      // the first segment is empty (an absolute path, "//", the bare prefix), "." or ".."
};

// The site and file that `path` (a request's path, without its query) names once every leading
// copy of `prefix` ("/preview/" or "/p/") is removed and the rest is decoded.
std::expected<SitePath, SitePathError> site_path(std::string_view path, std::string_view prefix);

}  // namespace publish
