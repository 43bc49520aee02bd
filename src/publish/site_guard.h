// Who may use the control server: loopback peers, and no page of a foreign site acting
// through the user's browser.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/http_server.h"

namespace publish {

// A peer whose IPv4 address begins with 127, or exactly ::1. A mapped address
// (::ffff:127.0.0.1) and a missing peer are not loopback.
bool loopback_peer(const std::optional<std::string>& peer);

// True when the request comes from the browser on behalf of a site that is not ours: a Host
// that is not a loopback name (DNS rebinding), or, on /api/ and /oauth/, an Origin that is
// neither a loopback origin nor the splash page's own.
bool from_foreign_site(const platform::http::Request& request);

}  // namespace publish
