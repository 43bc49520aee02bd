#include "publish/builder/model_stream.h"

#include <cerrno>
#include <chrono>
#include <nlohmann/json.hpp>
#include <poll.h>
#include <unistd.h>

#include "platform/text.h"
#include "platform/unicode.h"

namespace publish {
namespace {

constexpr size_t kSideTextLimit = 2048;

// Lines of a descriptor, read through an 8 KiB buffer, each waited for at most the idle limit.
class LineReader {
 public:
  enum class Status { line, end, stalled, too_long };

  LineReader(int fd, const builder_settings::Limits& limits) : fd_(fd), limits_(limits) {}

  // The next line without its "\n" (and a "\r" before it) in `line`.
  Status next(std::string& line) {
    while (true) {
      size_t feed = pending_.find('\n', scanned_);
      if (feed != std::string::npos) {
        line.assign(pending_, 0, feed);
        if (line.ends_with('\r')) line.pop_back();
        pending_.erase(0, feed + 1);
        scanned_ = 0;
        return Status::line;
      }
      scanned_ = pending_.size();
      if (pending_.size() > limits_.max_line) return Status::too_long;
      Status filled = fill();
      if (filled == Status::end && !pending_.empty()) {
        line = std::move(pending_);
        pending_.clear();
        if (line.ends_with('\r')) line.pop_back();
        return Status::line;
      }
      if (filled != Status::line) return filled;
    }
  }

 private:
  // Reads what is there into `pending_`; Status::line means something was added.
  Status fill() {
    pollfd waiting{fd_, POLLIN, 0};
    int ready;
    do {
      ready = ::poll(&waiting, 1, static_cast<int>(limits_.stream_idle.count()));
    } while (ready < 0 && errno == EINTR);
    if (ready == 0) return Status::stalled;
    if (ready < 0) return Status::end;
    char buffer[8192];
    ssize_t n;
    do {
      n = ::read(fd_, buffer, sizeof buffer);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) return Status::end;  // a read error ends the reading like the end of output
    pending_.append(buffer, static_cast<size_t>(n));
    return Status::line;
  }

  int fd_;
  builder_settings::Limits limits_;
  std::string pending_;
  size_t scanned_ = 0;  // bytes of `pending_` known to hold no line feed
};

// The string at payload.<a>.<b>, when it is one.
const nlohmann::json* member_path(const nlohmann::json& value, std::string_view a, std::string_view b) {
  if (!value.is_object()) return nullptr;
  auto outer = value.find(a);
  if (outer == value.end() || !outer->is_object()) return nullptr;
  auto inner = outer->find(b);
  if (inner == outer->end()) return nullptr;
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
                               const std::function<void(std::string_view delta)>& on_delta) {
  StreamResult result;
  LineReader reader(fd, limits);
  std::string line;
  while (true) {
    switch (reader.next(line)) {
      case LineReader::Status::end: result.end = StreamEnd::end_of_output; return result;
      case LineReader::Status::stalled: result.end = StreamEnd::stalled; return result;
      case LineReader::Status::too_long: result.end = StreamEnd::line_too_long; return result;
      case LineReader::Status::line: break;
    }
    if (line.size() < 5 || !line.starts_with("data:")) {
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
    if (auto delta = content_delta(parsed)) on_delta(*delta);
  }
}

}  // namespace publish
