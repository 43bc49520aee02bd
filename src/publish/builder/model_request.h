// The chat-completions request of the page builder as a curl command. The key reaches curl in
// a config on descriptor 3 and the body on standard input: neither appears on the command line,
// and a body of any size fits.
#pragma once

#include <string>
#include <string_view>

#include "platform/process.h"

namespace publish {

// Where a build's requests go and the bearer key they carry.
struct ModelEndpoint {
  std::string url;
  std::string key;
};

// {"max_tokens":8000,"messages":[system, user],"model":...,("stream":true,)"temperature":0.4}
std::string chat_body(std::string_view system, std::string_view user, std::string_view model, bool stream);

// curl posting the body to the endpoint; `stream` turns off curl's output buffering.
platform::Command chat_command(const ModelEndpoint& endpoint, std::string body, bool stream);

// True when the key can travel in a request header (not empty, no line break or other control).
bool usable_key(std::string_view key);

}  // namespace publish
