// Who may use the control server: loopback peers, and no page of a foreign site (nor an
// untrusted page of our own) acting through the user's browser.
//
// The shell lives on the API host, http://127.0.0.1:<port>, the only origin that may call
// /api/ and /oauth/. Previews and published sites are untrusted pages: loopback clients get
// each on a host of its own under the content host (http://<site>.localhost:<port>, see
// untrusted_pages.h), so they share an origin neither with the shell nor with each other.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/http/http_server.h"

namespace publish {

// The host name that marks the shell's origin, and the one under which untrusted pages get
// hosts of their own.
inline constexpr std::string_view API_HOST = "127.0.0.1";
inline constexpr std::string_view CONTENT_HOST = "localhost";

// A Host header of a loopback name: "localhost", a site's host (one label of a-z, 0-9 and "-"
// under "localhost"), a dotted IPv4 of 127.0.0.0/8 or "[::1]", with an optional port of 1 to 5
// digits. `name` is lower case.
struct LoopbackHost {
  std::string name;
  std::optional<uint16_t> port;
};
std::optional<LoopbackHost> parse_host(std::string_view host);

// An Origin header: scheme "://" host [":" port] and nothing else. `host` is lower case.
struct Origin {
  std::string scheme;
  std::string host;
  std::optional<uint16_t> port;
};
std::optional<Origin> parse_origin(std::string_view origin);

// A peer whose IPv4 address begins with 127, or exactly ::1. A mapped address
// (::ffff:127.0.0.1) and a missing peer are not loopback.
bool loopback_peer(const std::optional<std::string>& peer);

// True when the request comes from a browser on behalf of a page that may not use this route:
// a Host that is not a loopback name (DNS rebinding); on /api/ and /oauth/ another Host than
// the API host, an Origin that is neither the shell's nor the splash page's, and (on /api/)
// a cross-site request that sends no Origin; on /preview/ an Origin other than the request's
// own, the shell's or the splash page's.
bool from_foreign_site(const platform::http::Request& request);

// True when the request names the API host, or names no host at all (not a browser).
bool on_api_host(const platform::http::Request& request);

}  // namespace publish
