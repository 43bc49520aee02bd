/*
 * Turns a request's path into a site's name and the path inside that site. The route prefix is
 * removed first, while still encoded; the rest is then decoded once and only afterwards split at
 * slashes. An encoded slash or dot therefore counts like a plain one.
 */
#include "publish/site_path.h"

#include <ranges>

#include "platform/text.h"

namespace publish {
namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool dot_name(std::string_view segment) { return segment == "." || segment == ".."; }

}  // namespace

std::optional<std::string> percent_decoded(std::string_view raw) {
  std::string path;
  path.reserve(raw.size());
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '%') {
      path.push_back(raw[i]);
      continue;
    }
    // Both digits must be there: "%4" at the end fails, while "%2F" gives 2 * 16 + 15 = 47, a
    // slash.
    int high = i + 2 < raw.size() ? hex_digit(raw[i + 1]) : -1;
    int low = high >= 0 ? hex_digit(raw[i + 2]) : -1;
    if (low < 0) return std::nullopt;
    path.push_back(static_cast<char>(high * 16 + low));
    i += 2;
  }
  if (path.find('\0') != std::string::npos || !platform::is_valid_utf8(path)) return std::nullopt;
  return path;
}

// `prefix` must not be empty, or the loop would never end.
std::expected<SitePath, SitePathError> site_path(std::string_view path, std::string_view prefix) {
  while (path.starts_with(prefix)) path.remove_prefix(prefix.size());
  auto decoded = percent_decoded(path);
  if (!decoded) return std::unexpected(SitePathError::undecodable);
  // The site is named before anything else is read: an encoded "/" at the start ("%2F") makes
  // the first segment empty just as a plain one does.
  size_t slash = decoded->find('/');
  // "blog/a/../b" gives "blog" and "a/../b", and the loop below then sets the flag.
  SitePath named{decoded->substr(0, slash), slash == std::string::npos ? "" : decoded->substr(slash + 1)};
  if (named.site.empty() || dot_name(named.site)) return std::unexpected(SitePathError::no_site);
  for (auto segment : std::views::split(std::string_view(named.inside), '/')) {
    named.dot_segment = named.dot_segment || dot_name(std::string_view(segment.begin(), segment.end()));
  }
  return named;
}

}  // namespace publish
