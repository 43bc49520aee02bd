#include "publish/gitlab_api.h"

#include <chrono>

#include "platform/curl_config.h"
#include "platform/process.h"

namespace publish {
namespace {

// Bounds of one call: a GitLab that stops answering must not hold a request thread for long.
constexpr const char* CONNECT_SECONDS = "10";
constexpr const char* TOTAL_SECONDS = "20";
// A last resort in case curl itself hangs past its own limit.
constexpr std::chrono::seconds KILL_AFTER{30};

std::string curl_config(const GitLabCall& call) {
  std::string config;
  if (call.token) {
    // A header is one line: line breaks in a stored token must not add headers.
    std::string header = "Authorization: Bearer ";
    for (char c : *call.token) {
      if (c != '\n' && c != '\r') header.push_back(c);
    }
    config += "header = " + platform::curl_config_value(header) + "\n";
  }
  for (const auto& [name, value] : call.form) config += "data-urlencode = " + platform::curl_config_value(name + "=" + value) + "\n";
  return config;
}

}  // namespace

std::optional<nlohmann::json> call_gitlab(const GitLabCall& call) {
  platform::Command curl{
      .program = "curl",
      .args = {"-s", "--connect-timeout", CONNECT_SECONDS, "--max-time", TOTAL_SECONDS, "-K", "-"},
      .inputs = {{0, curl_config(call)}},
      .err = platform::Stream::discard,
      .timeout = KILL_AFTER,
  };
  if (!call.form.empty()) curl.args.insert(curl.args.end(), {"-X", "POST"});
  curl.args.push_back("https://" + call.host + call.path);
  auto done = platform::run(curl);
  if (!done || done->timed_out) return std::nullopt;
  auto answer = nlohmann::json::parse(done->out, nullptr, /*allow_exceptions=*/false);
  if (answer.is_discarded()) return std::nullopt;
  return answer;
}

std::optional<std::string> string_member(const std::optional<nlohmann::json>& answer, std::string_view name) {
  if (!answer || !answer->is_object()) return std::nullopt;
  auto found = answer->find(name);
  if (found == answer->end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

}  // namespace publish
