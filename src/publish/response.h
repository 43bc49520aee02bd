// Building the control server's answers: JSON, HTML and plain text, the cross-origin
// headers, and the small text helpers every route uses.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/http_server.h"

namespace publish {

using platform::http::Header;
using platform::http::Request;
using platform::http::Response;

// The three cross-origin headers, in their fixed order.
std::vector<Header> cors();

// A JSON answer with the cross-origin headers.
Response json_response(uint16_t status, std::string body);
// A JSON answer without them (session token, sign-in, usage).
Response json_response_private(uint16_t status, std::string body);
// `{"error":<message>}` through json_response.
Response json_error(uint16_t status, std::string_view message);
// A 200 page that shows the HTML fragment centred on the house background.
Response html_response(std::string_view html);
// A plain-text answer ("forbidden", "not found").
Response text_response(uint16_t status, std::string body);

// The text as a JSON string literal, quotes included.
std::string json_str(std::string_view text);
// Percent-encodes every byte but ASCII letters, digits and "-._~" (a space is %20).
std::string urlencode(std::string_view text);
// The raw (not percent-decoded) value of a query parameter of a target, "code" unless another
// name is given: the first "&"-piece of the query named so decides, and one without "=" gives none.
std::optional<std::string> query_param(std::string_view target, std::string_view name = "code");
// The Content-Type for a file name's extension.
std::string mime_for(std::string_view path);
// Opens the address in the user's browser without waiting.
void open_in_browser(const std::string& url);

}  // namespace publish
