/*
 * Derives a site's host name from its folder name and wraps a page handler so that loopback
 * clients get the pages on that host or under a sandbox policy. The wrapper compares the host
 * derived from the path with the Host header, then serves, refuses, redirects or sandboxes. The
 * host match comes before the redirect, so a redirected browser is answered when it returns
 * instead of being sent round again.
 */
#include "publish/untrusted_pages.h"

#include <algorithm>
#include <optional>
#include <string>

#include "platform/digest.h"
#include "publish/gitlab_link.h"
#include "publish/request_utils.h"
#include "publish/site_guard.h"
#include "publish/site_path.h"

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

// A request the browser makes for another site's page: browsers say where a request comes
// from.
bool refused_on_own_host(const Request& request) {
  // The value "same-site" is refused too, as it can mean a neighbouring host; a missing header
  // passes.
  auto site = request.header("Sec-Fetch-Site");
  return site && *site != "same-origin" && *site != "none" && !navigation(request);
}

}  // namespace

std::string site_host(SiteKind kind, std::string_view name) {
  bool preview = kind == SiteKind::preview;
  std::string label = preview ? std::string(name) : "p--" + std::string(name);
  // Both tests are needed: a slug of 61 characters can be a plain label, but "p--" makes it 64, so
  // it is hashed.
  if (!plain_label(name) || label.size() > MAX_LABEL) {
    label = (preview ? "h--" : "q--") + hex_lower(platform::sha256(name).substr(0, HASHED_BYTES));
  }
  return label + "." + std::string(CONTENT_HOST);
}

PageHandler untrusted(SiteKind kind, PageHandler serve) {
  return [kind, serve = std::move(serve)](const Request& request) {
    if (!loopback_peer(request.peer)) return serve(request);
    auto named = site_path(target_path(request.target), kind == SiteKind::preview ? "/preview/" : "/p/");
    // Stays empty when the path names no site, which skips the two branches below that rely on
    // `named`.
    std::optional<std::string> own = named ? std::optional(site_host(kind, named->site)) : std::nullopt;
    auto client_host = parse_host(request.header("Host").value_or(""));
    if (own && client_host && client_host->name == *own) {
      return named->dot_segment || refused_on_own_host(request) ? refused() : serve(request);
    }
    if (own && request.header("Sec-Fetch-Dest")) return redirect_to(*own, request);
    Response response = serve(request);
    response.headers.push_back({"Content-Security-Policy", std::string(UNTRUSTED_SANDBOX)});
    return response;
  };
}

}  // namespace publish
