// The agent chat: POST /api/chat answers at once with an event stream, and a worker thread
// relays the agent engine's events for the conversation into it (reply text, reasoning, patched
// files, tool calls), then commits the project, starts its development server when it has one
// and ends with an idle event naming the project and its preview address.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "publish/response.h"

namespace publish {

// The prompt's prefix for an empty project folder: the agent scaffolds a web app first.
extern const std::string_view SCAFFOLD_TEXT;

// One chat message, owned by its worker thread.
struct ChatJob {
  std::string text;                       // the user's message; "" when the request had none
  std::optional<std::string> session_id;  // the engine session to continue; none starts one
  std::optional<std::string> project;     // the project name the shell gave, if any
  int fd = -1;                            // write end of the pipe that is the response body
};

// POST /api/chat: starts the worker and answers 200 with the event stream.
Response chat_route(const Request& request);

// Thread body of one message: the relay, then the pipe's write end is closed, whatever happened.
void chat_thread(ChatJob job);

namespace chat_stream {

// The relay for one message (a namespace of the same name holds its helpers, so the function
// takes the inner name): every outcome reaches the shell as frames on `out`.
void chat_stream(const std::optional<std::string>& session_id, const std::optional<std::string>& project,
                 const std::string& text, int out);

}  // namespace chat_stream
}  // namespace publish
