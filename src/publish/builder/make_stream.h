// The page builder's stream: POST /api/make answers at once with an event stream, and a
// worker thread grounds the request, asks the model for the page while relaying progress,
// applies the edit or takes the new page, writes and commits it, and ends with one done or
// error event.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "publish/builder/model_request.h"
#include "publish/response.h"

namespace publish {

// The model used when the request names none of the allowed ones, and for every streamed edit.
inline constexpr std::string_view DEFAULT_MAKE_MODEL = "mistral-small-3.2-24b-instruct-2506";

// The requested model when it is on the allow-list, else the default.
std::string allowed_model(const nlohmann::json& requested);

// One build, owned by its worker thread.
struct MakeJob {
  std::string text;                    // "" when the request had none
  std::string model;                   // always one of the allow-list
  std::optional<std::string> project;  // none when absent, not a string or empty
  nlohmann::json docs;                 // the request's "docs" as sent; null when absent
  bool keep_both = false;              // a new page whose name is taken goes under a free name
  int fd = -1;                         // write end of the pipe that is the response body
};

// POST /api/make: starts the worker and answers 200 with the event stream.
Response make_route(const Request& request);

// Thread body of one build: grounding, the build, then the pipe's write end is closed.
void make_thread(MakeJob job);

// Runs one build; every outcome reaches the shell as events on `out`. When the shell closes
// the stream, the model request is ended and nothing is written or committed.
void make_page_stream(const MakeJob& job, const std::optional<std::string>& grounding, int out);

namespace make_page_stream_ {
// Logs "[sorvanel] make error: <message>" and sends the error event.
void send_err(int out, std::string_view message);
}  // namespace make_page_stream_

// Where the build's requests go: the gateway with the session's token, else Scaleway with a
// key from the environment; none when neither is there.
std::optional<ModelEndpoint> make_credentials();

}  // namespace publish
