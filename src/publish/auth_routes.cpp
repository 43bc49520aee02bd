/*
 * Serves the session and sign-in requests as private JSON built from what the auth module finds
 * through the data directory. Reading the session or the state needs only that directory; starting
 * a sign-in or signing out also needs the app handle, so those answer 503 while it is null.
 */
#include "publish/auth_routes.h"

#include "auth/auth.h"
#include "publish/state.h"

namespace publish {

Response session_token_route(const Request&) {
  auto session = auth::load_session(data_dir());
  if (!session) return json_response_private(200, R"({"token":null})");
  return json_response_private(200, "{\"token\":" + json_str(session->token) + ",\"email\":" + json_str(session->email) + "}");
}

Response auth_route(const Request& request) {
  const std::string& target = request.target;
  bool get = request.method == "GET";
  bool post = request.method == "POST";
  if (get && target.starts_with("/api/auth/state")) return json_response_private(200, auth::state_json(data_dir()));
  bool signin = post && target.starts_with("/api/auth/signin");
  bool signout = post && target.starts_with("/api/auth/signout");
  // A known path with the wrong method ends here too: GET /api/auth/signin gets 404.
  if (!signin && !signout) return json_response_private(404, R"({"error":"unknown auth route"})");
  const platform::AppHandle* app = APP.get();
  if (app == nullptr) return json_response_private(503, R"({"error":"app not ready"})");
  if (signin) return json_response_private(200, auth::begin_signin(*app, data_dir()));
  auth::sign_out(*app, data_dir());
  return json_response_private(200, auth::state_json(data_dir()));
}

}  // namespace publish
