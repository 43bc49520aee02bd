#include "publish/site_guard.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cctype>
#include <cstring>
#include <ranges>

#include "publish/request_utils.h"

namespace publish {
namespace {

bool digits(std::string_view text) {
  return !text.empty() && std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; });
}

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return out;
}

std::optional<uint16_t> parse_port(std::string_view text) {
  if (!digits(text) || text.size() > 5) return std::nullopt;
  unsigned value = 0;
  for (char c : text) value = value * 10 + static_cast<unsigned>(c - '0');
  if (value == 0 || value > 65535) return std::nullopt;
  return static_cast<uint16_t>(value);
}

// Four decimal parts of 0 to 255 without leading zeros, the first one 127.
bool loopback_dotted_ipv4(std::string_view name) {
  int parts = 0;
  for (auto part : std::views::split(name, '.')) {
    std::string_view text(part.begin(), part.end());
    if (!digits(text) || text.size() > 3 || (text.size() > 1 && text[0] == '0')) return false;
    if (std::stoi(std::string(text)) > 255) return false;
    if (parts == 0 && text != "127") return false;
    ++parts;
  }
  return parts == 4;
}

bool loopback_ipv4(const std::string& text) {
  in_addr address{};
  if (inet_pton(AF_INET, text.c_str(), &address) != 1) return false;
  return (ntohl(address.s_addr) >> 24) == 127;
}

// Splits "name[:port]" (the name may be a bracketed IPv6 literal); the port is optional but,
// when its colon is there, must be 1 to 5 digits.
struct Authority {
  std::string_view name;
  std::optional<uint16_t> port;
};
std::optional<Authority> split_authority(std::string_view text) {
  size_t name_end = text.starts_with('[') ? text.find(']') : text.find(':');
  if (text.starts_with('[')) {
    if (name_end == std::string_view::npos) return std::nullopt;
    ++name_end;
  }
  if (name_end == std::string_view::npos || name_end == text.size()) return Authority{text, std::nullopt};
  if (text[name_end] != ':') return std::nullopt;
  auto port = parse_port(text.substr(name_end + 1));
  if (!port) return std::nullopt;
  return Authority{text.substr(0, name_end), port};
}

// Same scheme (http), same host name, same port (80 when none is written).
bool same_http_origin(const Origin& origin, std::string_view host_name, std::optional<uint16_t> port) {
  return origin.scheme == "http" && origin.host == host_name && origin.port.value_or(80) == port.value_or(80);
}

// The splash page is served by the window's own scheme; nothing serves its http form.
bool splash_origin(const Origin& origin) {
  return !origin.port && origin.scheme == "sorvanel" && origin.host == "localhost";
}

// A site's own host: one label of a-z, 0-9 and "-" under "localhost".
bool site_host_name(std::string_view name) {
  constexpr std::string_view suffix = ".localhost";
  if (!name.ends_with(suffix) || name.size() == suffix.size()) return false;
  std::string_view label = name.substr(0, name.size() - suffix.size());
  return label.size() <= 63 && std::ranges::all_of(label, [](char c) {
           return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
         });
}

// An Origin header that the route admits: on /api/ and /oauth/ only the shell's (the API host
// at the request's port) and the splash page's; on /preview/ also the request's own.
bool admitted_origin(std::string_view header, const std::optional<LoopbackHost>& host, bool own_origin_too) {
  auto origin = parse_origin(header);
  if (!origin) return false;
  if (splash_origin(*origin)) return true;
  if (!host) return false;
  if (same_http_origin(*origin, API_HOST, host->port)) return true;
  return own_origin_too && same_http_origin(*origin, host->name, host->port);
}

}  // namespace

std::optional<LoopbackHost> parse_host(std::string_view text) {
  auto authority = split_authority(text);
  if (!authority) return std::nullopt;
  std::string name = lower(authority->name);
  bool loopback = name == "localhost" || name == "[::1]" || loopback_dotted_ipv4(name) || site_host_name(name);
  if (!loopback) return std::nullopt;
  return LoopbackHost{std::move(name), authority->port};
}

std::optional<Origin> parse_origin(std::string_view text) {
  size_t colon = text.find("://");
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  std::string scheme = lower(text.substr(0, colon));
  bool scheme_ok = std::ranges::all_of(scheme, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
  });
  if (!scheme_ok || !(scheme[0] >= 'a' && scheme[0] <= 'z')) return std::nullopt;
  auto authority = split_authority(text.substr(colon + 3));
  if (!authority || authority->name.empty()) return std::nullopt;
  std::string_view name = authority->name;
  auto name_char = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
  };
  bool bracketed = name.starts_with('[') && name.ends_with(']') && name.size() > 2;
  bool name_ok = bracketed ? std::ranges::all_of(name.substr(1, name.size() - 2),
                                                 [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) || c == ':'; })
                           : std::ranges::all_of(name, name_char);
  if (!name_ok) return std::nullopt;
  return Origin{std::move(scheme), lower(name), authority->port};
}

bool loopback_peer(const std::optional<std::string>& peer) {
  if (!peer) return false;
  if (loopback_ipv4(*peer)) return true;
  in6_addr address{};
  if (inet_pton(AF_INET6, peer->c_str(), &address) != 1) return false;
  return std::memcmp(&address, &in6addr_loopback, sizeof address) == 0;
}

bool on_api_host(const platform::http::Request& request) {
  auto header = request.header("Host");
  if (!header) return true;
  auto host = parse_host(*header);
  return host && host->name == API_HOST;
}

bool from_foreign_site(const platform::http::Request& request) {
  auto host_header = request.header("Host");
  std::optional<LoopbackHost> host = host_header ? parse_host(*host_header) : std::nullopt;
  if (host_header && !host) return true;
  auto origin = request.header("Origin");
  std::string_view path = target_path(request.target);
  bool api = path.starts_with("/api/");
  if (api || path.starts_with("/oauth/")) {
    if (!on_api_host(request)) return true;
    if (origin) return !admitted_origin(*origin, host, false);
    // Without an Origin, a browser still says where the request comes from: an <img>, a frame
    // or a no-cors fetch of another page may not act on any route, nor start a GitLab sign-in
    // in place of the user's. Only the callback is reached from elsewhere: GitLab sends the
    // user back to it, and its state proves the round trip.
    auto fetch_site = request.header("Sec-Fetch-Site");
    bool from_shell_or_user_only = api || path.starts_with("/oauth/start");
    return from_shell_or_user_only && fetch_site && *fetch_site != "same-origin" && *fetch_site != "none";
  }
  if (path.starts_with("/preview/")) return origin && !admitted_origin(*origin, host, true);
  return false;
}

}  // namespace publish
