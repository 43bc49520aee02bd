#include "publish/site_guard.h"

#include <arpa/inet.h>
#include <cstring>

#include "publish/request_utils.h"

namespace publish {
namespace {

bool loopback_ipv4(const std::string& text) {
  in_addr address{};
  if (inet_pton(AF_INET, text.c_str(), &address) != 1) return false;
  return (ntohl(address.s_addr) >> 24) == 127;
}

// "localhost", "127.x.x.x" or "[::1]", with or without a port.
bool loopback_host(std::string_view host) {
  if (host.starts_with("[")) {
    auto close = host.find(']');
    if (close == std::string_view::npos) return false;
    std::string_view rest = host.substr(close + 1);
    return host.substr(1, close - 1) == "::1" && (rest.empty() || rest.starts_with(':'));
  }
  std::string name(host.substr(0, host.find(':')));
  return name == "localhost" || loopback_ipv4(name);
}

bool trusted_origin(std::string_view origin) {
  // The splash page is served by the window's own scheme, or its http form.
  if (origin == "sorvanel://localhost" || origin == "http://sorvanel.localhost") return true;
  for (std::string_view scheme : {"http://", "https://"}) {
    if (origin.starts_with(scheme)) return loopback_host(origin.substr(scheme.size()));
  }
  return false;
}

}  // namespace

bool loopback_peer(const std::optional<std::string>& peer) {
  if (!peer) return false;
  if (loopback_ipv4(*peer)) return true;
  in6_addr address{};
  if (inet_pton(AF_INET6, peer->c_str(), &address) != 1) return false;
  return std::memcmp(&address, &in6addr_loopback, sizeof address) == 0;
}

bool from_foreign_site(const platform::http::Request& request) {
  if (auto host = request.header("Host"); host && !loopback_host(*host)) return true;
  std::string_view path = target_path(request.target);
  if (path.starts_with("/api/") || path.starts_with("/oauth/")) {
    if (auto origin = request.header("Origin"); origin && !trusted_origin(*origin)) return true;
  }
  return false;
}

}  // namespace publish
