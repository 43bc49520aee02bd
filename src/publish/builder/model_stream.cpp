/*
 * Turns curl's output into content deltas, one line at a time, until the stream ends for one of
 * the reasons in StreamEnd. A data line is parsed as JSON and checked for an error message before
 * its delta is passed on; other lines gather in side_text for the caller. Closing the descriptor
 * and ending curl are left to the caller.
 */
#include "publish/builder/model_stream.h"

#include <nlohmann/json.hpp>

#include "platform/line_reader.h"
#include "platform/text.h"
#include "platform/unicode.h"

namespace publish {
namespace {

constexpr size_t kSideTextLimit = 2048;

// The string at payload.<a>.<b>, when it is one.
const nlohmann::json* member_path(const nlohmann::json& value, std::string_view a, std::string_view b) {
  if (!value.is_object()) return nullptr;
  auto outer = value.find(a);
  if (outer == value.end() || !outer->is_object()) return nullptr;
  auto inner = outer->find(b);
  if (inner == outer->end()) return nullptr;
  // Handed back whatever its type, so callers test for a string; the pointer is good only while
  // the value lives.
  return &*inner;
}

std::optional<std::string> content_delta(const nlohmann::json& payload) {
  if (!payload.is_object()) return std::nullopt;
  auto choices = payload.find("choices");
  if (choices == payload.end() || !choices->is_array() || choices->empty()) return std::nullopt;
  const auto* content = member_path((*choices)[0], "delta", "content");
  if (!content || !content->is_string() || content->get_ref<const std::string&>().empty()) return std::nullopt;
  return content->get<std::string>();
}

}  // namespace

StreamResult read_model_stream(int fd, const builder_settings::Limits& limits,
                               const std::function<void(std::string_view delta)>& on_delta, int watch) {
  StreamResult result;
  platform::LineReader reader(fd, {.max_line = limits.max_line, .idle = limits.stream_idle, .watch = watch});
  std::string line;
  size_t answered = 0;  // bytes of content so far
  while (true) {
    switch (reader.next(line)) {
      case platform::LineReader::Status::end: result.end = StreamEnd::end_of_output; return result;
      case platform::LineReader::Status::stalled: result.end = StreamEnd::stalled; return result;
      case platform::LineReader::Status::too_long: result.end = StreamEnd::line_too_long; return result;
      case platform::LineReader::Status::abandoned: result.end = StreamEnd::abandoned; return result;
      // Leaves the switch, not the loop, and goes on to handle the line.
      case platform::LineReader::Status::line: break;
    }
    if (line.size() < 5 || !line.starts_with("data:")) {
      // Checked before the append, so the last line kept may carry the text past the limit.
      if (result.side_text.size() < kSideTextLimit) result.side_text.append(line).append("\n");
      continue;
    }
    std::string_view payload = platform::trim_white(std::string_view(line).substr(5));
    if (payload == "[DONE]") {
      result.end = StreamEnd::done;
      return result;
    }
    auto parsed = platform::is_valid_utf8(payload)
                      ? nlohmann::json::parse(payload, nullptr, false)
                      : nlohmann::json::parse(platform::utf8_lossy(payload), nullptr, false);
    if (parsed.is_discarded()) continue;
    if (const auto* message = member_path(parsed, "error", "message"); message && message->is_string()) {
      result.model_error = message->get<std::string>();
      result.end = StreamEnd::model_error;
      return result;
    }
    auto delta = content_delta(parsed);
    if (!delta) continue;
    answered += delta->size();
    // The delta that crosses the limit is not handed on: with a limit of 10, pieces of 6 and 4
    // bytes pass and one more byte ends the reading.
    if (answered > limits.max_answer) {
      result.end = StreamEnd::too_large;
      return result;
    }
    on_delta(*delta);
  }
}

}  // namespace publish
