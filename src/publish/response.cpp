/*
 * Assembles the status, headers and body that route handlers return, and holds the escaping and
 * parsing those answers rely on. JSON errors pass through a chain: json_error escapes its message
 * with json_str, json_response adds the headers from cors, and json_response_private builds the
 * base answer. HTML and plain-text answers skip that chain and carry no cross-origin headers. The
 * two folder getters read shared state that start() fills before it spawns the accept loop, so
 * requests find it set.
 */
#include "publish/response.h"

#include <cstdio>
#include <filesystem>
#include <unordered_map>

#include "platform/opener.h"
#include "platform/text.h"
#include "publish/state.h"

namespace publish {

// Gives an empty path until DATA_DIR is set; a name joined to that is relative and resolves
// against the working directory.
std::filesystem::path data_dir() {
  const auto* dir = DATA_DIR.get();
  return dir ? *dir : std::filesystem::path();
}

std::filesystem::path shell_dir() {
  const auto* dir = SHELL_DIR.get();
  return dir ? *dir : std::filesystem::path();
}

std::vector<Header> cors() {
  return {{"Access-Control-Allow-Origin", "*"},
          {"Access-Control-Allow-Methods", "GET, POST, OPTIONS"},
          {"Access-Control-Allow-Headers", "Content-Type"}};
}

Response json_response_private(uint16_t status, std::string body) {
  return Response{status, {{"Content-Type", "application/json"}}, std::move(body)};
}

// The body goes out as given, so it must already be valid JSON; text put into it belongs in
// json_str first.
Response json_response(uint16_t status, std::string body) {
  Response response = json_response_private(status, std::move(body));
  for (auto& header : cors()) response.headers.push_back(std::move(header));
  return response;
}

Response json_error(uint16_t status, std::string_view message) {
  return json_response(status, "{\"error\":" + json_str(message) + "}");
}

// The fragment is inserted without escaping, because it may hold markup; plain text has to be
// escaped by the caller.
Response html_response(std::string_view html) {
  std::string page =
      "<!doctype html><meta charset=utf8><body style=\""
      "font-family:ui-monospace,monospace;background:#f4efe6;color:#1c1a17;display:grid;"
      "place-items:center;height:100vh;text-align:center\">";
  page.append(html);
  page.append("</body>");
  return Response{200, {{"Content-Type", "text/html; charset=utf-8"}}, std::move(page)};
}

Response text_response(uint16_t status, std::string body) {
  return Response{status, {{"Content-Type", "text/plain; charset=UTF-8"}}, std::move(body)};
}

std::string json_str(std::string_view text) {
  std::string out = "\"";
  // Read as unsigned, so the bytes of a multi-byte UTF-8 character (0x80 and up) fail the `< 0x20`
  // test and are copied unchanged; as negative chars they would be escaped one by one.
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20) {
          char escaped[7];
          std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
          out += escaped;
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
  return out;
}

std::string urlencode(std::string_view text) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 c == '-' || c == '.' || c == '_' || c == '~';
    if (plain) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      // High four bits, then low four: a byte of 0xC3 gives %C3, so a two-byte character becomes
      // two escapes.
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

std::optional<std::string> query_param(std::string_view target, std::string_view name) {
  auto start = target.find('?');
  if (start == std::string_view::npos) return std::nullopt;
  std::string_view query = target.substr(start + 1);
  // A second "?" ends the query: "/x?code=a?b" gives "a".
  query = query.substr(0, query.find('?'));
  while (true) {
    auto amp = query.find('&');
    std::string_view piece = query.substr(0, amp);
    auto eq = piece.find('=');
    // Without "=", `eq` is npos and the whole piece is compared as the name. Otherwise the first
    // "=" splits it, so "code=x=y" gives "x=y".
    if (piece.substr(0, eq) == name) {
      if (eq == std::string_view::npos) return std::nullopt;
      return std::string(piece.substr(eq + 1));
    }
    if (amp == std::string_view::npos) return std::nullopt;
    query.remove_prefix(amp + 1);
  }
}

std::string mime_for(std::string_view path) {
  // The keys are lower case and the lookup is exact, so "PNG" falls back to
  // application/octet-stream.
  static const std::unordered_map<std::string_view, std::string_view> types = {
      {"html", "text/html; charset=utf-8"}, {"htm", "text/html; charset=utf-8"},
      {"js", "text/javascript; charset=utf-8"}, {"mjs", "text/javascript; charset=utf-8"},
      {"css", "text/css; charset=utf-8"}, {"json", "application/json"},
      {"map", "application/json"}, {"svg", "image/svg+xml"}, {"png", "image/png"},
      {"jpg", "image/jpeg"}, {"jpeg", "image/jpeg"}, {"gif", "image/gif"},
      {"webp", "image/webp"}, {"ico", "image/x-icon"}, {"wasm", "application/wasm"},
      {"woff", "font/woff"}, {"woff2", "font/woff2"}, {"txt", "text/plain; charset=utf-8"}};
  // The directory part is dropped first, so that the dot in "v1.2/readme" isn't taken for the
  // start of an extension.
  auto slash = path.find_last_of('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  auto dot = name.find_last_of('.');
  // No dot, or only the leading dot of a hidden name: no extension.
  if (dot == std::string_view::npos || dot == 0) return "application/octet-stream";
  std::string_view extension = name.substr(dot + 1);
  if (!platform::is_valid_utf8(extension)) return "application/octet-stream";
  auto found = types.find(extension);
  return std::string(found == types.end() ? "application/octet-stream" : found->second);
}

void open_in_browser(const std::string& url) { platform::open_url(url); }

}  // namespace publish
