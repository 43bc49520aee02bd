/*
 * Sorts a navigation by its scheme first and by its host second; an address that does not parse is
 * refused.
 */
#include "lib/navigation.h"

#include "auth/auth.h"
#include "platform/url.h"
#include "platform/window_shell.h"

bool guard_navigation(const std::string& address) {
  auto url = platform::parse_url(address);
  if (!url) return false;
  const std::string& scheme = url->scheme;
  if (scheme == platform::ASSET_SCHEME) return true;
  if (scheme == "about" || scheme == "data" || scheme == "blob") return true;
  if (scheme != "http" && scheme != "https") return false;
  const std::string& host = url->host;
  // The port is not compared, so the kernel's page on 8799 and the shell on 4272 both pass.
  if (host == "127.0.0.1" || host == "localhost" || host == platform::ASSET_HTTP_HOST) return true;
  auth::open_url(address);
  return false;
}
