// Reading a streamed chat-completions answer from curl's output: "data:" lines with content
// deltas, "[DONE]", error documents inside the stream, and the other lines kept as side text.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "publish/builder/settings.h"

namespace publish {

enum class StreamEnd {
  done,           // "data: [DONE]"
  model_error,    // an "error" -> "message" inside the stream
  end_of_output,  // curl's output ended (or could not be read further)
  stalled,        // nothing arrived for the idle limit
  line_too_long,  // a line grew past the line limit without a line feed
  too_large,      // the content grew past the answer limit
  abandoned,      // the one who asked has gone (the watched descriptor hung up)
};

struct StreamResult {
  StreamEnd end = StreamEnd::end_of_output;
  std::optional<std::string> model_error;
  // The lines that were not "data:" lines, each with a line feed, collected while under 2048 bytes.
  std::string side_text;
};

// Reads line by line through an 8 KiB buffer and hands each non-empty content delta to
// `on_delta` before reading on, until the deltas would pass `limits.max_answer` bytes.
// Payloads that are not valid UTF-8 are read with U+FFFD in place of the bad bytes, so no delta
// is lost. A hang-up of `watch` (when not -1) ends the reading at once.
StreamResult read_model_stream(int fd, const builder_settings::Limits& limits,
                               const std::function<void(std::string_view delta)>& on_delta, int watch = -1);

}  // namespace publish
