// The route table. Rows are tested in order; a row matches when the method passes its test and
// the raw target (query included) begins with its prefix. Each row names the module's handler.
#include "publish/router.h"

#include <functional>
#include <string_view>

#include "export/export.h"
#include "publish/auth_routes.h"
#include "publish/builder/make_stream.h"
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

using Method = bool (*)(std::string_view);
bool get(std::string_view m) { return m == "GET"; }
bool post(std::string_view m) { return m == "POST"; }
bool not_get(std::string_view m) { return m != "GET"; }
bool get_or_post(std::string_view m) { return m == "GET" || m == "POST"; }
bool any(std::string_view) { return true; }  // OPTIONS never gets this far

struct Route {
  Method method;
  std::string_view prefix;
  std::function<Response(const Request&)> handler;
};

Response not_found(const Request&) { return json_response(404, R"({"error":"not found"})"); }

}  // namespace

Response handle(const Request& request, const std::filesystem::path& published) {
  if (request.method == "OPTIONS") return Response{204, cors(), {}};
  bool published_site = request.method == "GET" && request.target.starts_with("/p/");
  if (!published_site && (!loopback_peer(request.peer) || from_foreign_site(request))) {
    return json_response_private(403, R"({"error":"loopback only"})");
  }

  const Route routes[] = {
      {get, "/api/session-token", session_token_route},
      {any, "/api/auth/", auth_route},
      {get, "/api/open", open_route},
      {post, "/api/make", make_route},
      {get_or_post, "/api/library", library_route},
      {get_or_post, "/api/packs", packs_route},
      {get, "/api/projects", projects_route},
      {get, "/api/history", history_route},
      {post, "/api/export", export_::handle_export_request},
      {post, "/api/restore", restore_route},
      {post, "/api/preview", preview_route},
      {get, "/preview/", untrusted(serve_preview)},
      {post, "/api/publish", [&](const Request& r) { return publish_route(r, published); }},
      {post, "/api/snapshot", snapshot_route},
      {post, "/api/clientlog", clientlog_route},
      {not_get, "", not_found},
      {get, "/api/gitlab", gitlab_status_route},
      {get, "/oauth/start", oauth_start_route},
      {get, "/oauth/callback", oauth_callback_route},
      {get, "/p/", untrusted([&](const Request& r) { return serve_static(r, published, r.target); })},
      {get, "", serve_shell},
  };
  for (const auto& route : routes) {
    if (route.method(request.method) && request.target.starts_with(route.prefix)) return route.handler(request);
  }
  return not_found(request);  // unreachable: the last two rows take every method
}

}  // namespace publish
