// Downloads with curl whose size is bounded while the bytes arrive: curl's output comes through
// a pipe and the transfer is stopped as soon as it passes its limit, whether or not the server
// announced a length (curl's own --max-filesize trusts that announcement).
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

namespace platform {

struct FetchLimits {
  std::chrono::seconds timeout;  // the whole transfer
  std::uint64_t max_bytes;       // the body may hold this many bytes, not one more
};

// Receives the body piece by piece; an error stops the transfer with that error.
using FetchSink = std::function<std::expected<void, std::string>(std::string_view piece)>;

// GETs `url` (http or https, redirects followed) and hands its body to `sink`. Fails with
// curl's reason, on a non-success status, or with "more than N bytes" once the limit is passed.
std::expected<void, std::string> fetch(const std::string& url, const FetchLimits& limits, const FetchSink& sink);

// The whole body as text.
std::expected<std::string, std::string> fetch_text(const std::string& url, const FetchLimits& limits);

}  // namespace platform
