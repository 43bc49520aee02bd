#include "publish/untrusted_pages.h"

#include <algorithm>
#include <optional>
#include <ranges>
#include <string>

#include "platform/digest.h"
#include "publish/gitlab_link.h"
#include "publish/request_utils.h"
#include "publish/site_guard.h"

namespace publish {
namespace {

constexpr size_t MAX_LABEL = 63;
constexpr size_t HASHED_BYTES = 16;

Response refused() { return json_response_private(403, R"({"error":"loopback only"})"); }

bool plain_label(std::string_view name) {
  auto allowed = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; };
  return !name.empty() && name.size() <= MAX_LABEL && std::ranges::all_of(name, allowed) && name.front() != '-' &&
         name.back() != '-' && name.find("--") == std::string_view::npos;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Every "%XX" as its byte; a "%" without two hexadecimal digits stays.
std::string percent_decoded(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    int high = text[i] == '%' && i + 2 < text.size() ? hex_value(text[i + 1]) : -1;
    int low = high >= 0 ? hex_value(text[i + 2]) : -1;
    if (low < 0) {
      out.push_back(text[i]);
      continue;
    }
    out.push_back(static_cast<char>(high * 16 + low));
    i += 2;
  }
  return out;
}

// The site a path names: the first segment after the route's prefix, decoded; none when the
// path is the bare prefix. An error when a segment is "." or ".." (a browser never sends one,
// and it could lead into another site's folder).
struct Named {
  std::optional<std::string> site;
  bool dot_segment = false;
};
Named named_site(SiteKind kind, std::string_view path) {
  std::string_view prefix = kind == SiteKind::preview ? "/preview/" : "/p/";
  while (path.starts_with(prefix)) path.remove_prefix(prefix.size());
  std::string rest = percent_decoded(path);
  Named named;
  for (auto segment : std::views::split(std::string_view(rest), '/')) {
    std::string_view text(segment.begin(), segment.end());
    named.dot_segment = named.dot_segment || text == "." || text == "..";
  }
  std::string name = rest.substr(0, rest.find('/'));
  if (!name.empty()) named.site = name;
  return named;
}

Response redirect_to(const std::string& host, const Request& request) {
  auto client_host = parse_host(request.header("Host").value_or(""));
  std::string port = client_host && client_host->port ? ":" + std::to_string(*client_host->port) : "";
  return Response{307, {{"Location", "http://" + host + port + request.target}}, std::string()};
}

// A navigation shows the page in a window or a frame of its own; nothing can read it there.
bool navigation(const Request& request) {
  auto dest = request.header("Sec-Fetch-Dest").value_or("");
  return request.header("Sec-Fetch-Mode") == "navigate" && (dest == "document" || dest == "iframe" || dest == "frame");
}

// A request the browser makes for another site's page (or, being a service worker's script,
// for something that would outlive the page): browsers say where a request comes from.
bool refused_on_own_host(const Request& request) {
  if (request.header("Service-Worker") == "script") return true;
  auto site = request.header("Sec-Fetch-Site");
  return site && *site != "same-origin" && *site != "none" && !navigation(request);
}

}  // namespace

std::string site_host(SiteKind kind, std::string_view name) {
  bool preview = kind == SiteKind::preview;
  std::string label = preview ? std::string(name) : "p--" + std::string(name);
  if (!plain_label(name) || label.size() > MAX_LABEL) {
    label = (preview ? "h--" : "q--") + hex_lower(platform::sha256(name).substr(0, HASHED_BYTES));
  }
  return label + "." + std::string(CONTENT_HOST);
}

PageHandler untrusted(SiteKind kind, PageHandler serve) {
  return [kind, serve = std::move(serve)](const Request& request) {
    if (!loopback_peer(request.peer)) return serve(request);
    Named named = named_site(kind, target_path(request.target));
    std::optional<std::string> own = named.site ? std::optional(site_host(kind, *named.site)) : std::nullopt;
    auto client_host = parse_host(request.header("Host").value_or(""));
    if (own && client_host && client_host->name == *own) {
      return named.dot_segment || refused_on_own_host(request) ? refused() : serve(request);
    }
    if (own && request.header("Sec-Fetch-Dest")) return redirect_to(*own, request);
    Response response = serve(request);
    response.headers.push_back({"Content-Security-Policy", std::string(UNTRUSTED_SANDBOX)});
    return response;
  };
}

}  // namespace publish
