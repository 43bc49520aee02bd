// The route table. Rows are tested in order; a row matches when the method passes its test and
// the raw target (query included) begins with its prefix. Each row names the module's handler.
#include "publish/router.h"

#include <cstddef>
#include <functional>
#include <string_view>

#include "export/export.h"
#include "publish/auth_routes.h"
#include "publish/builder/make_stream.h"
#include "publish/chat/relay.h"
#include "publish/chat/usage.h"
#include "publish/control_secret.h"
#include "publish/dev_servers.h"
#include "publish/gitlab_routes.h"
#include "publish/grounding/routes.h"
#include "publish/local_routes.h"
#include "publish/project_routes.h"
#include "publish/publishing.h"
#include "publish/response.h"
#include "publish/site_guard.h"
#include "publish/static_files.h"
#include "publish/untrusted_pages.h"

namespace publish {
namespace {

using platform::http::BodyError;

using Method = bool (*)(std::string_view);
bool get(std::string_view m) { return m == "GET"; }
bool post(std::string_view m) { return m == "POST"; }
bool not_get(std::string_view m) { return m != "GET"; }
bool get_or_post(std::string_view m) { return m == "GET" || m == "POST"; }
bool any(std::string_view) { return true; }  // OPTIONS never gets this far

// How much of a request body a route reads: none (the route never waits for one), or up to a
// limit, beyond which the route answers 413. Documents attached to a build or a chat travel
// as base64 in the body, so those two take far more than the rest.
constexpr size_t NO_BODY = 0;
constexpr size_t SMALL_BODY = size_t{1} << 20;
constexpr size_t LARGE_BODY = size_t{64} << 20;

struct Route {
  Method method;
  std::string_view prefix;
  size_t body_limit;
  std::function<Response(const Request&)> handler;
};

Response not_found(const Request&) { return json_response(404, R"({"error":"not found"})"); }

}  // namespace

Response handle(Request request, const std::filesystem::path& published) {
  if (request.method == "OPTIONS") return Response{204, cors(), {}};
  // A service worker would outlive the page that installed it and go on answering in place of
  // the files on disk; no path of any site serves one, whichever site it names or none.
  if (request.header("Service-Worker")) return json_response_private(403, R"({"error":"loopback only"})");
  bool published_site = request.method == "GET" && request.target.starts_with("/p/");
  if (!published_site &&
      (!loopback_peer(request.peer) || from_foreign_site(request) || !shows_control_secret(request))) {
    return json_response_private(403, R"({"error":"loopback only"})");
  }

  const Route routes[] = {
      {get, "/api/session-token", NO_BODY, session_token_route},
      {any, "/api/auth/", SMALL_BODY, auth_route},
      {get, "/api/session-stats", NO_BODY, session_stats_route},
      {get, "/api/open", NO_BODY, open_route},
      {post, "/api/chat", LARGE_BODY, chat_route},
      {post, "/api/make", LARGE_BODY, make_route},
      {get_or_post, "/api/library", SMALL_BODY, library_route},
      {get_or_post, "/api/packs", SMALL_BODY, packs_route},
      {get, "/api/projects", NO_BODY, projects_route},
      {get, "/api/history", NO_BODY, history_route},
      {post, "/api/export", SMALL_BODY, export_::handle_export_request},
      {post, "/api/restore", SMALL_BODY, restore_route},
      {post, "/api/preview", SMALL_BODY, preview_route},
      {get, "/preview/", NO_BODY, untrusted(SiteKind::preview, serve_preview)},
      {post, "/api/publish", SMALL_BODY, [&](const Request& r) { return publish_route(r, published); }},
      {post, "/api/snapshot", SMALL_BODY, snapshot_route},
      {post, "/api/clientlog", SMALL_BODY, clientlog_route},
      {not_get, "", NO_BODY, not_found},
      {get, "/api/gitlab", NO_BODY, gitlab_status_route},
      {get, "/oauth/start", NO_BODY, oauth_start_route},
      {get, "/oauth/callback", NO_BODY, oauth_callback_route},
      {get, "/p/", NO_BODY,
       untrusted(SiteKind::published, [&](const Request& r) { return serve_static(r, published, r.target); })},
      {get, "", NO_BODY, serve_shell},
  };
  for (const auto& route : routes) {
    if (!route.method(request.method) || !request.target.starts_with(route.prefix)) continue;
    // A body that stops part way is used as far as it came; only one over the limits is refused.
    auto read = route.body_limit == NO_BODY ? std::expected<void, BodyError>() : request.read_body(route.body_limit);
    if (read == std::unexpected(BodyError::TooLarge)) return json_response(413, R"({"error":"request body too large"})");
    if (read == std::unexpected(BodyError::TooManyFields)) {
      return json_response(431, R"({"error":"request header fields too large"})");
    }
    return route.handler(request);
  }
  return not_found(request);  // unreachable: the last two rows take every method
}

}  // namespace publish
