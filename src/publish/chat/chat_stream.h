// Server-sent event frames, written by a worker into the pipe that is a streamed answer's body.
#pragma once

#include <functional>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "publish/response.h"

namespace publish::chat_stream {

// Answers with an event stream that a worker thread writes: makes the pipe, starts `worker` on a
// thread of its own with the pipe's write end (which the worker must close when it is done,
// ending the answer), and gives 200 with `headers`, "Content-Type: text/event-stream;
// charset=utf-8" and "Cache-Control: no-cache" and the read end as body. A pipe that cannot be
// made answers 500 with the system's error text, a thread that cannot be started 500 "failed to
// spawn thread".
Response event_stream_response(std::vector<Header> headers, std::function<void(int fd)> worker);

// Runs a stream worker's `body`, then closes `fd`, which ends the answer whatever happened. An
// exception that `body` lets out ends the stream where it stands and is logged as
// "<route> error: <text>" (or "<route> error: the <work> stopped unexpectedly").
void run_then_close(std::string_view route, std::string_view work, int fd, const std::function<void()>& body);

// Writes "data: " + the object in compact form (keys in ascending byte order) + two line
// feeds. A failed write (the client has gone away) is dropped.
void send(int fd, const nlohmann::json& event);

}  // namespace publish::chat_stream
