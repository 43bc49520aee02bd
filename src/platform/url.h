// Absolute URLs as the URL parser reads them.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace platform {

struct Url {
  std::string text;    // the address as given
  std::string scheme;  // lower case
  std::string host;    // lower case, without brackets; empty when the address has none
  std::string port;    // as written, or empty
};

// Parses an absolute address (one with a scheme); anything else is an error.
std::expected<Url, std::string> parse_url(std::string_view text);

}  // namespace platform
