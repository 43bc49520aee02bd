// Server-sent event frames, written by a worker into the pipe that is a streamed answer's body.
#pragma once

#include <nlohmann/json.hpp>

namespace publish::chat_stream {

// Writes "data: " + the object in compact form (keys in ascending byte order) + two line
// feeds. A failed write (the client has gone away) is dropped.
void send(int fd, const nlohmann::json& event);

}  // namespace publish::chat_stream
