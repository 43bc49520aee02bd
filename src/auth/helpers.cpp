// The small operations that sign-in shares with the rest of the program: environment lookup,
// the browser opener and the JSON-over-curl call.
#include <charconv>
#include <cstdlib>

#include "auth/auth.h"
#include "platform/opener.h"
#include "platform/process.h"
#include "platform/text.h"

#ifndef SORVANEL_ACCOUNT_URL_DEFAULT
#define SORVANEL_ACCOUNT_URL_DEFAULT "https://account.sorvanel.nl"
#endif

namespace auth {
namespace {

bool scheme_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '-' || c == '.';
}

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// An absolute http or https address with a host: "scheme://host...".
bool web_address(std::string_view url) {
  auto colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  std::string_view scheme = url.substr(0, colon);
  for (char c : scheme) {
    if (!scheme_char(c)) return false;
  }
  std::string name = lower(scheme);
  if (name != "http" && name != "https") return false;
  std::string_view rest = url.substr(colon + 1);
  if (!rest.starts_with("//") || rest.size() == 2 || std::string_view("/?#").find(rest[2]) != std::string_view::npos) {
    return false;
  }
  for (unsigned char c : url) {
    if (c < 0x20 || c == 0x7f || c == ' ') return false;
  }
  return true;
}

}  // namespace

std::string env_or(const std::string& name, const std::string& fallback) {
  const char* value = std::getenv(name.c_str());
  if (value == nullptr || *value == '\0' || !platform::is_valid_utf8(value)) return fallback;
  return value;
}

std::string account_url() { return env_or("SORVANEL_ACCOUNT_URL", SORVANEL_ACCOUNT_URL_DEFAULT); }

void open_url(const std::string& url) {
  if (web_address(url)) platform::open_url(url);
}

CurlAnswer curl_answer(const std::vector<std::string>& args, const std::string& input,
                       std::optional<std::chrono::milliseconds> limit) {
  // The status goes on a line of its own after the body: a body never ends in a status line
  // that curl did not write, since curl writes this one last.
  platform::Command command{.program = "curl", .args = {"-s", "-w", "\n%{http_code}"}};
  command.args.insert(command.args.end(), args.begin(), args.end());
  if (!input.empty()) command.inputs.emplace_back(0, input);
  command.err = platform::Stream::discard;
  command.timeout = limit;
  auto finished = platform::run(command);
  if (!finished || finished->timed_out) return {};
  std::string_view out = finished->out;
  size_t feed = out.rfind('\n');
  if (feed == std::string_view::npos) return {};
  CurlAnswer answer;
  std::string_view code = out.substr(feed + 1);
  std::from_chars(code.data(), code.data() + code.size(), answer.status);
  auto value = nlohmann::json::parse(out.substr(0, feed), nullptr, /*allow_exceptions=*/false);
  if (!value.is_discarded()) answer.value = std::move(value);
  return answer;
}

std::optional<nlohmann::json> curl_json(const std::vector<std::string>& args, const std::string& input,
                                        std::optional<std::chrono::milliseconds> limit) {
  return curl_answer(args, input, limit).value;
}

}  // namespace auth
