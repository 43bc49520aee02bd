// The control server's per-run secret. Any local process can connect to the server, the
// confined agent engine first of all, so a loopback peer alone proves nothing: every /api/
// request must show the secret, which only the shell page in the program's own window holds
// (the window hands it to that page; the server never writes it into a page it serves). The
// user's browser opens /oauth/start, which cannot carry a header: it shows a one-time code that
// the shell got through /api/ instead.
#pragma once

#include <string>
#include <string_view>

#include "platform/http/http_server.h"

namespace publish {

// The request header that carries the secret.
inline constexpr std::string_view TOKEN_HEADER = "X-Sorvanel-Token";
// The environment variable that, when set and not empty, is the secret (tests set it).
inline constexpr const char* TOKEN_VARIABLE = "SORVANEL_API_TOKEN";

// The secret of this run: SORVANEL_API_TOKEN, else 32 random bytes in hexadecimal, fixed on the
// first call. Never logged, never handed to a child process.
const std::string& api_token();

// The shell's origin, the one page that gets the secret: "http://127.0.0.1:4272".
std::string shell_origin();
// The script that gives the shell page the secret as `window.sorvanelToken`; the window runs it
// in that origin's top-level documents only.
std::string token_script();

// A new one-time code for /oauth/start. Only the newest eight are kept.
std::string new_start_code();

// Whether the request may reach its route: /api/ needs the secret in TOKEN_HEADER, /oauth/start
// the secret or a kept one-time code in its query ("code", used up by this check); every other
// target needs neither. Secrets are compared in constant time.
bool shows_control_secret(const platform::http::Request& request);

}  // namespace publish
