/*
 * Opens a page of the web site in the browser and writes the shell's error reports to the log.
 * Each route handles its request alone, without shared state. The page name is checked before it
 * is joined to the site address, whereas a report that does not parse is dropped and still
 * answered with ok.
 */
#include "publish/local_routes.h"

#include <algorithm>

#include "platform/log.h"
#include "platform/text.h"
#include "publish/request_utils.h"

#ifndef SORVANEL_SITE_URL
// Used when the build defines no address. The page is appended directly, so the address has to end
// in a slash.
#define SORVANEL_SITE_URL "https://sorvanel.nl/"
#endif

namespace publish {
namespace {

bool page_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '/' || c == '_';
}

}  // namespace

Response open_route(const Request& request) {
  std::string_view target = request.target;
  auto at = target.find("page=");
  // Skips the 5 characters of "page=" and takes everything up to the end of the target. A further
  // parameter thus becomes part of the page, and its "&" makes page_char refuse the request.
  std::string_view page = at == std::string_view::npos ? std::string_view() : target.substr(at + 5);
  if (page.empty() || !std::ranges::all_of(page, page_char)) return json_error(400, "bad page");
  open_in_browser(std::string(SORVANEL_SITE_URL) + std::string(page));
  return json_response(200, R"({"ok":true})");
}

Response clientlog_route(const Request& request) {
  if (auto parsed = parse_json_body(request)) {
    const nlohmann::json& body = *parsed;
    // Each text is escaped so that one report stays one log line.
    auto field = [&](std::string_view name) {
      return platform::escape_controls(handle_::str_field(body, name));
    };
    std::string detail = field("detail");
    platform::log_line("client error [" + field("where") + "]: " + field("message") + " (" +
                       field("page") + ")" + (detail.empty() ? "" : " " + detail));
  }
  return json_response(200, R"({"ok":true})");
}

}  // namespace publish
