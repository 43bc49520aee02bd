// Previews and published sites are untrusted pages: the browser must never run them in the
// shell's origin (the API host), which alone may call /api/ and /oauth/, nor one site in the
// origin of another. Each site has a host of its own under "localhost" (which browsers and the
// window's web view resolve to loopback), so each has its own origin and its own storage.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "publish/response.h"

namespace publish {

// The sandbox a page gets when it is answered to a client that names no host: scripts run,
// but in an opaque origin of their own.
inline constexpr std::string_view UNTRUSTED_SANDBOX =
    "sandbox allow-scripts allow-forms allow-modals allow-popups allow-popups-to-escape-sandbox allow-downloads";

enum class SiteKind { preview, published };

// The host of a site: one label under "localhost". A preview's label is its project folder's
// name when that is a plain label (a-z and 0-9, single inner "-", at most 63 characters), a
// published site's is "p--" and its slug when that fits; any other name gets "h--" (preview)
// or "q--" (published) and 32 hexadecimal digits of its SHA-256. Plain names hold no "--",
// so no two sites share a host.
std::string site_host(SiteKind kind, std::string_view name);

using PageHandler = std::function<Response(const Request&)>;

// Wraps the handler of an untrusted folder ("/preview/<project>/..." or "/p/<slug>/...").
// Clients of the local network get published sites plainly. For a loopback client:
// - on the site's own host, every request that another site makes is refused, but for a
//   navigation (a link or a frame shows the page; nothing reads it): only the site itself
//   reads its files;
// - a browser's request (it says what it fetches for) on any other host is sent to the site's
//   own host (307, same target);
// - any other request (a program, or a browser that says nothing of where a request comes
//   from) is answered under the sandbox policy, so a page never runs in the shell's origin.
// On a site's own host, paths with "." or ".." segments (also percent-encoded) are refused.
// The site is the path's first segment (see site_path.h); a path that names none is answered
// by `serve`, which refuses it. (No service worker script is served anywhere: see the router.)
PageHandler untrusted(SiteKind kind, PageHandler serve);

}  // namespace publish
