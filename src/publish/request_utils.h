// Reading what a request carries: its JSON body and the pieces of its target.
#pragma once

#include <chrono>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/http/http_server.h"

namespace publish {

// The deepest nesting of arrays and objects a request body may have. Real bodies are a level or
// two deep; the bound keeps every later step that walks a value (copy, compare, write out) from
// running out of stack on a body such as 200,000 "[".
inline constexpr size_t MAX_BODY_DEPTH = 256;

// The most values (numbers, strings, arrays, objects and the rest, at any depth) a request body
// may hold. Real bodies hold a few dozen; a tree of values costs several times the bytes of its
// text (16 bytes for the number "1,"), so a body of millions of small values is refused before
// any tree is built, and parsing costs at most a small multiple of the body.
inline constexpr size_t MAX_BODY_VALUES = 100000;

// The text as one JSON value (white space around it allowed); none when it is not valid UTF-8,
// nests deeper than MAX_BODY_DEPTH, holds more than `max_values` values or is not one JSON value.
std::optional<nlohmann::json> parse_json_text(std::string_view text,
                                              size_t max_values = std::numeric_limits<size_t>::max());

// The request body as one JSON value; none when it is not JSON. A body that is not valid UTF-8
// reads as the empty text, which is not JSON, and so does a body nested deeper than
// MAX_BODY_DEPTH or holding more than MAX_BODY_VALUES values.
std::optional<nlohmann::json> parse_json_body(const platform::http::Request& request);

// The same, with a body that is not JSON read as null, so every member then reads as absent.
nlohmann::json read_json_body(const platform::http::Request& request);

// The path of a target: all before its first "?".
std::string_view target_path(std::string_view target);

// The path with every leading repetition of "/preview/" removed.
std::string_view strip_preview_prefix(std::string_view path);

// The router's helpers for request members ("handle_" because `handle` is the router itself).
namespace handle_ {

// The member's text when it is a JSON string, else the empty text.
std::string str_field(const nlohmann::json& value, std::string_view name);
// The member "path" when it is a string.
std::optional<std::string> body_path(const nlohmann::json& body);
// The member "dir" when it is a string.
std::optional<std::string> body_dir(const nlohmann::json& body);
// The items of a JSON array.
std::optional<nlohmann::json::array_t> array_items(const nlohmann::json& value);
// Seconds since the Unix epoch; none for a time before it.
std::optional<std::chrono::seconds> unix_secs(std::filesystem::file_time_type time);
// The raw rest of the first "&"-piece of a query that begins with "project=".
std::optional<std::string> project_query(std::string_view query);

}  // namespace handle_
}  // namespace publish
