#include "publish/gitlab_routes.h"

#include <mutex>
#include <optional>
#include <utility>

#include "platform/digest.h"
#include "publish/control_secret.h"
#include "publish/gitlab_link.h"

namespace publish {

// An authorization started in the browser and not yet answered by GitLab's callback.
struct PendingAuthorization {
  std::string verifier;  // 64 lower-case hexadecimal digits; only its challenge leaves the program
  std::string state;     // 64 lower-case hexadecimal digits, sent out and expected back
};

// The one pending authorization: replaced by every start, taken by the callback that carries
// its state, so that one authorization is answered once.
struct PendingSlot {
  std::mutex lock;
  std::optional<PendingAuthorization> value;
};
PendingSlot PKCE;

namespace {

constexpr std::string_view NOT_CONFIGURED_PAGE =
    "<h3>GitLab isn't configured yet.</h3><p>Set SORVANEL_GITLAB_CLIENT_ID (and SORVANEL_GITLAB_HOST) and restart "
    "Sorvanel.</p>";
constexpr std::string_view FAILURE_PAGE = "<h3>GitLab connection failed.</h3><p>Please try again from Sorvanel.</p>";
constexpr std::string_view SUCCESS_PAGE =
    "<h3>✓ Connected to GitLab.</h3><p>You can return to Sorvanel — this tab can be closed.</p>"
    "<script>setTimeout(function(){location.href='http://127.0.0.1:4272/'},1200)</script>";

std::string base64url(std::string_view bytes) {
  static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  unsigned bits = 0;
  int count = 0;
  for (unsigned char byte : bytes) {
    bits = (bits << 8) | byte;
    count += 8;
    while (count >= 6) {
      count -= 6;
      out.push_back(alphabet[(bits >> count) & 63]);
    }
  }
  if (count > 0) out.push_back(alphabet[(bits << (6 - count)) & 63]);
  return out;
}

void replace_pending(PendingAuthorization authorization) {
  std::lock_guard guard(PKCE.lock);
  PKCE.value = std::move(authorization);
}

// The pending authorization when the state is its own; it is then no longer pending.
std::optional<PendingAuthorization> take_pending(const std::optional<std::string>& state) {
  std::lock_guard guard(PKCE.lock);
  if (!state || !PKCE.value || PKCE.value->state != *state) return std::nullopt;
  return std::exchange(PKCE.value, std::nullopt);
}

}  // namespace

std::string pkce_challenge(std::string_view verifier) { return base64url(platform::sha256(verifier)); }

Response gitlab_status_route(const Request&) {
  auto link = saved_gitlab();
  bool configured = gitlab_client_id().has_value();
  auto flag = [](bool value) { return value ? "true" : "false"; };
  // The address that starts a link in the browser, with the one-time code it must show.
  std::string start = configured ? ",\"start\":" + json_str("/oauth/start?code=" + new_start_code()) : "";
  return json_response(200, std::string("{\"configured\":") + flag(configured) +
                                ",\"connected\":" + flag(link.has_value()) +
                                ",\"user\":" + json_str(link ? link->user : "") + start + "}");
}

Response oauth_start_route(const Request&) {
  auto client_id = gitlab_client_id();
  auto verifier = gen_verifier();
  auto state = gen_verifier();
  if (!client_id || !verifier || !state) return html_response(NOT_CONFIGURED_PAGE);
  std::string location = "https://" + gitlab_host() + "/oauth/authorize?client_id=" + *client_id +
                         "&redirect_uri=" + urlencode(gitlab_redirect_uri()) +
                         "&response_type=code&scope=api&code_challenge=" + pkce_challenge(*verifier) +
                         "&code_challenge_method=S256&state=" + *state;
  replace_pending({std::move(*verifier), std::move(*state)});
  return Response{302, {{"Location", std::move(location)}}, {}};
}

Response oauth_callback_route(const Request& request) {
  auto code = query_param(request.target, "code");
  auto pending = take_pending(query_param(request.target, "state"));
  if (!code || !pending) return html_response(FAILURE_PAGE);
  return html_response(connect_gitlab(*code, pending->verifier) ? SUCCESS_PAGE : FAILURE_PAGE);
}

}  // namespace publish
