// The routes of the stored session and of sign-in.
#pragma once

#include "publish/response.h"

namespace publish {

// GET /api/session-token: the stored session's token and e-mail, or {"token":null}.
Response session_token_route(const Request& request);
// /api/auth/state, /api/auth/signin and /api/auth/signout.
Response auth_route(const Request& request);

}  // namespace publish
