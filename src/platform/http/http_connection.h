// One client connection of the HTTP server: its requests one after the other, each handed to
// the handler and answered, until the client or a limit ends it.
#pragma once

#include <string>

#include "platform/http/http_server.h"

namespace platform::http {

// Serves the connected socket (non-blocking) and closes it. `peer` is the client's address as
// text; `stop_fd` becomes readable when the server stops.
void serve_connection(int fd, std::string peer, const Handler& handler, int stop_fd);

// Answers 503 on a connection the server cannot serve (best effort, never waiting) and closes
// it.
void refuse_connection(int fd);

}  // namespace platform::http
