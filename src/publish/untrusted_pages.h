// Previews and published sites are untrusted pages: the browser must never run them in the
// shell's origin (the API host), which alone may call /api/ and /oauth/.
#pragma once

#include <functional>
#include <string_view>

#include "publish/response.h"

namespace publish {

// The sandbox a page gets when it is answered on the API host: scripts run, but in an opaque
// origin of their own.
inline constexpr std::string_view UNTRUSTED_SANDBOX =
    "sandbox allow-scripts allow-forms allow-modals allow-popups allow-popups-to-escape-sandbox allow-downloads";

using PageHandler = std::function<Response(const Request&)>;

// Wraps the handler of an untrusted folder. For a loopback client on the API host a top-level
// navigation is sent to the same target on the content host, and every other answer carries
// the sandbox policy, so even a browser that sends no fetch metadata gives the page an opaque
// origin. On the content host, and for clients of the local network, pages are served plainly.
PageHandler untrusted(PageHandler serve);

}  // namespace publish
