// The routes that link a GitLab account: its status for the shell, and the OAuth authorization
// (with a PKCE verifier) that runs in a browser tab, from the start to GitLab's callback.
#pragma once

#include <string>
#include <string_view>

#include "publish/response.h"

namespace publish {

// GET /api/gitlab: {"configured":<bool>,"connected":<bool>,"user":<user>}, and when GitLab is
// configured "start": "/oauth/start?code=<one-time code>", the address that begins a link.
Response gitlab_status_route(const Request& request);
// GET /oauth/start (admitted by the router only with the secret or a one-time code): a new
// pending authorization and a 302 to GitLab's authorization page, or
// the not-configured page.
Response oauth_start_route(const Request& request);
// GET /oauth/callback?code=...&state=...: takes the pending authorization of that state and
// exchanges the code; the success or the failure page.
Response oauth_callback_route(const Request& request);

// The PKCE challenge of a verifier: the Base64url SHA-256 of it, without padding.
std::string pkce_challenge(std::string_view verifier);

}  // namespace publish
