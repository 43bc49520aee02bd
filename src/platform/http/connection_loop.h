// The readiness loop of the HTTP server: one thread that owns every connection while it waits for
// a request head (a new one, a kept-alive one, a slow one), so that waiting costs no thread. It
// answers what needs no handler (400, 431, the caps on connections) itself, and hands each whole
// head to a worker thread, which answers it and gives the connection back.
//
// When descriptors run short (the process is at its limit, or near it) or the connections are at
// their cap, the connection that has waited longest without a whole head is closed, so that a
// new one (the program's own window) always gets in.
#pragma once

#include "platform/http/http_server.h"

namespace platform::http {

// Takes connections on the listening socket (non-blocking) and serves them with `handler` until
// `stop_fd` becomes readable; returns once every connection has ended.
void run_connection_loop(int listening, int stop_fd, const Handler& handler);

}  // namespace platform::http
