/*
 * Percent-encodes an address loosely, has uriparser split the result, then copies scheme, host and
 * port out, while `text` keeps the caller's spelling.
 */
#include "platform/url.h"

#include <algorithm>
#include <cctype>

#include <uriparser/Uri.h>

namespace platform {
namespace {

std::string lower(const UriTextRangeA& range) {
  // An absent component has null pointers; the empty result is what parse_url tests for a missing
  // scheme.
  if (!range.first || !range.afterLast) return {};
  std::string text(range.first, range.afterLast);
  std::ranges::transform(text, text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

// Characters a browser leaves in an address but RFC 3986 does not allow (spaces, "<", ">",
// quotes, braces, non-ASCII bytes) are percent-encoded, as a browser sends them.
std::string encode_loose(std::string_view text) {
  // "%" passes through so that existing escapes are not encoded twice.
  static constexpr std::string_view allowed = "-._~:/?#[]@!$&'()*+,;=%";
  std::string out;
  for (unsigned char c : text) {
    // The 0x80 bound keeps non-ASCII bytes out even where the locale counts them as letters.
    if (std::isalnum(c) && c < 0x80) {
      out += char(c);
    } else if (allowed.find(char(c)) != std::string_view::npos) {
      out += char(c);
    } else {
      static constexpr char hex[] = "0123456789ABCDEF";
      out += '%';
      // High nibble first: a space, 0x20, becomes "%20".
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

}  // namespace

std::expected<Url, std::string> parse_url(std::string_view text) {
  std::string owned(text);
  std::string encoded = encode_loose(text);
  UriUriA uri;
  const char* error_at = nullptr;
  if (uriParseSingleUriA(&uri, encoded.c_str(), &error_at) != URI_SUCCESS) {
    return std::unexpected("not a URL: " + owned);
  }
  // The ranges point into `encoded`, so it must outlive these copies.
  Url url{.text = owned, .scheme = lower(uri.scheme), .host = lower(uri.hostText),
          .port = uri.portText.first ? std::string(uri.portText.first, uri.portText.afterLast) : ""};
  uriFreeUriMembersA(&uri);
  // A relative reference such as "a/b" parses successfully, so only this test refuses it.
  if (url.scheme.empty()) return std::unexpected("not an absolute URL: " + owned);
  return url;
}

}  // namespace platform
