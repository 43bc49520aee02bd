/*
 * Answers a preview path of the form "project/" with an HTML list of the .html files in that
 * project's folder. page_list_response checks the path, project_pages reads the names through one
 * open descriptor, and list_page renders them. A folder that cannot be read gives no response at
 * all, while a readable folder without pages still gives a page that says so.
 */
#include "publish/page_list.h"

#include <algorithm>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/found_file.h"
#include "platform/text.h"
#include "publish/projects.h"

namespace publish {
namespace {

constexpr size_t kMostPages = 500;  // a folder of thousands of files is not a list to read

std::string escaped(std::string_view text) {
  std::string out;
  // Going byte by byte is enough for UTF-8: the bytes of a multi-byte character are all 0x80 or
  // above, so none equals a character escaped here.
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

// The name as one path segment of a link: everything but unreserved characters escaped.
std::string link_segment(std::string_view name) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // The unsigned type keeps c >> 4 within 0 to 15 for bytes above 0x7F: the two bytes of "é", C3
  // A9, become "%C3%A9".
  for (unsigned char c : name) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
                 c == '_' || c == '~';
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

bool is_page_name(std::string_view name) {
  if (name.starts_with('.') || name.size() <= 5) return false;
  std::string_view end = name.substr(name.size() - 5);
  // ORing 0x20 makes ASCII capitals small and leaves the dot alone, so "About.HTML" counts as a
  // page.
  return std::ranges::equal(end, std::string_view(".html"), [](char a, char b) { return (a | 0x20) == b; }) &&
         platform::is_valid_utf8(name);
}

std::string list_page(std::string_view project, const std::vector<std::string>& pages) {
  std::string page =
      "<!doctype html><html lang=en><head><meta charset=utf-8><meta name=viewport content=\"width=device-width\">"
      "<title>Pages of " + escaped(project) + "</title><style>body{font:16px/1.5 system-ui,sans-serif;margin:2rem;"
      "background:#f4efe6;color:#1c1a17}a{color:#0048c0}li{margin:.3rem 0}</style></head><body>"
      "<h1>Pages of " + escaped(project) + "</h1>";
  if (pages.empty()) {
    page += "<p>This project has no page yet.</p>";
  } else {
    page += "<p>This project has no start page (index.html). Open one of its pages:</p><ul>";
    // The link is relative, so it stays in the project's folder only because page_list_response
    // insists on the closing slash.
    for (const auto& name : pages) page += "<li><a href=\"" + link_segment(name) + "\">" + escaped(name) + "</a></li>";
    page += "</ul>";
  }
  return page + "</body></html>";
}

}  // namespace

std::optional<std::vector<std::string>> project_pages(std::string_view project) {
  auto folder = project_folder(project);
  if (!folder) return std::nullopt;
  // One descriptor from the walk without links to the listing, so a folder swapped for a link
  // meanwhile is never listed.
  int fd = platform::open_without_links(AT_FDCWD, folder->c_str());
  if (fd < 0) return std::nullopt;
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISDIR(info.st_mode)) {
    ::close(fd);
    return std::nullopt;
  }
  // From here closedir also closes fd; only when fdopendir fails is fd still ours to close.
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::fdopendir(fd), ::closedir);
  if (!dir) {
    ::close(fd);
    return std::nullopt;
  }
  std::vector<std::string> pages;
  while (dirent* entry = ::readdir(dir.get())) {
    if (pages.size() >= kMostPages) break;
    if (!is_page_name(entry->d_name)) continue;
    struct stat file {};
    // Looked up below the open folder and without following links, so a link or a folder named
    // "a.html" is left out.
    if (::fstatat(::dirfd(dir.get()), entry->d_name, &file, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(file.st_mode)) {
      pages.emplace_back(entry->d_name);
    }
  }
  std::ranges::sort(pages);
  return pages;
}

std::optional<Response> page_list_response(std::string_view preview_path) {
  if (!preview_path.ends_with('/')) return std::nullopt;
  std::string_view project = preview_path.substr(0, preview_path.size() - 1);
  // The name is used undecoded and must be one segment: "demo/" passes, "demo/sub/" and
  // "my%20site/" do not.
  if (project.empty() || project.find_first_of("/%") != std::string_view::npos) return std::nullopt;
  auto pages = project_pages(project);
  if (!pages) return std::nullopt;
  Response response{200, {{"Content-Type", "text/html; charset=utf-8"}}, list_page(project, *pages)};
  for (auto& header : cors()) response.headers.push_back(std::move(header));
  return response;
}

}  // namespace publish
