#include "publish/request_utils.h"

#include "platform/text.h"

namespace publish {

namespace {

// True when no array or object in the text lies deeper than `limit` levels. Brackets inside
// strings do not count; a text that is not JSON may pass, and its parse then fails.
bool json_depth_within(std::string_view text, size_t limit) {
  size_t depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return false;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return true;
}

// Counts the values of a JSON text without building any of them, and stops at the first one
// past the limit.
class ValueCounter : public nlohmann::json_sax<nlohmann::json> {
 public:
  explicit ValueCounter(size_t limit) : limit_(limit) {}

  bool null() override { return counted(); }
  bool boolean(bool) override { return counted(); }
  bool number_integer(number_integer_t) override { return counted(); }
  bool number_unsigned(number_unsigned_t) override { return counted(); }
  bool number_float(number_float_t, const string_t&) override { return counted(); }
  bool string(string_t&) override { return counted(); }
  bool binary(binary_t&) override { return counted(); }
  bool start_object(size_t) override { return counted(); }
  bool key(string_t&) override { return true; }
  bool end_object() override { return true; }
  bool start_array(size_t) override { return counted(); }
  bool end_array() override { return true; }
  bool parse_error(size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  bool counted() { return ++seen_ <= limit_; }
  size_t limit_;
  size_t seen_ = 0;
};

// True when the text is JSON of at most `limit` values.
bool values_within(std::string_view text, size_t limit) {
  ValueCounter counter(limit);
  return nlohmann::json::sax_parse(text, &counter);
}

}  // namespace

std::optional<nlohmann::json> parse_json_text(std::string_view text, size_t max_values) {
  // Checked before parsing, so a value too deep or too large to handle safely is never built.
  if (!platform::is_valid_utf8(text) || !json_depth_within(text, MAX_BODY_DEPTH)) return std::nullopt;
  if (max_values != std::numeric_limits<size_t>::max() && !values_within(text, max_values)) return std::nullopt;
  auto value = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

std::optional<nlohmann::json> parse_json_body(const platform::http::Request& request) {
  return parse_json_text(request.body, MAX_BODY_VALUES);
}

nlohmann::json read_json_body(const platform::http::Request& request) {
  return parse_json_body(request).value_or(nullptr);
}

std::string_view target_path(std::string_view target) { return target.substr(0, target.find('?')); }

std::string_view strip_preview_prefix(std::string_view path) {
  constexpr std::string_view prefix = "/preview/";
  while (path.starts_with(prefix)) path.remove_prefix(prefix.size());
  return path;
}

namespace handle_ {

std::string str_field(const nlohmann::json& value, std::string_view name) {
  if (!value.is_object()) return "";
  auto found = value.find(name);
  if (found == value.end() || !found->is_string()) return "";
  return found->get<std::string>();
}

namespace {
std::optional<std::string> string_member(const nlohmann::json& body, std::string_view name) {
  if (!body.is_object()) return std::nullopt;
  auto found = body.find(name);
  if (found == body.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}
}  // namespace

std::optional<std::string> body_path(const nlohmann::json& body) { return string_member(body, "path"); }

std::optional<std::string> body_dir(const nlohmann::json& body) { return string_member(body, "dir"); }

std::optional<nlohmann::json::array_t> array_items(const nlohmann::json& value) {
  if (!value.is_array()) return std::nullopt;
  return value.get<nlohmann::json::array_t>();
}

std::optional<std::chrono::seconds> unix_secs(std::filesystem::file_time_type time) {
  auto system = std::chrono::file_clock::to_sys(time);
  auto since = std::chrono::duration_cast<std::chrono::seconds>(system.time_since_epoch());
  if (system.time_since_epoch().count() < 0) return std::nullopt;
  return since;
}

std::optional<std::string> project_query(std::string_view query) {
  constexpr std::string_view key = "project=";
  while (true) {
    auto amp = query.find('&');
    std::string_view piece = query.substr(0, amp);
    if (piece.starts_with(key)) return std::string(piece.substr(key.size()));
    if (amp == std::string_view::npos) return std::nullopt;
    query.remove_prefix(amp + 1);
  }
}

}  // namespace handle_
}  // namespace publish
