/*
 * Prepares a chat request without sending it: chat_body writes the JSON and chat_command wraps it
 * in a curl call. Both take a stream flag, which sets a body field in one and curl's buffering in
 * the other.
 */
#include "publish/builder/model_request.h"

#include <nlohmann/json.hpp>

#include "platform/curl_config.h"

namespace publish {

std::string chat_body(std::string_view system, std::string_view user, std::string_view model, bool stream) {
  nlohmann::json body = {
      {"max_tokens", 8000},
      {"messages",
       {{{"content", std::string(system)}, {"role", "system"}}, {{"content", std::string(user)}, {"role", "user"}}}},
      {"model", std::string(model)},
      {"temperature", 0.4},
  };
  if (stream) body["stream"] = true;
  // The replace handler puts U+FFFD for invalid UTF-8, where the default would throw.
  return body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

platform::Command chat_command(const ModelEndpoint& endpoint, std::string body, bool stream) {
  platform::Command curl;
  curl.program = "curl";
  curl.args = {stream ? "-sN" : "-s", "-X", "POST", endpoint.url,
               "-K", "/dev/fd/3",
               "-H", "Content-Type: application/json",
               "--data-binary", "@-"};
  curl.inputs = {{0, std::move(body)},
                 {3, "header = " + platform::curl_config_value("Authorization: Bearer " + endpoint.key) + "\n"}};
  return curl;
}

bool usable_key(std::string_view key) {
  if (key.empty()) return false;
  // Unsigned, so that bytes from 0x80 up cannot turn negative and be refused by the < 0x20 test.
  for (unsigned char c : key) {
    if (c < 0x20 || c == 0x7F) return false;
  }
  return true;
}

}  // namespace publish
