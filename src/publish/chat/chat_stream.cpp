/*
 * Streams an answer through a pipe: the response body reads one end while a worker thread writes
 * frames with send into the other, and run_then_close ends the answer by closing it.
 */
#include "publish/chat/chat_stream.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "platform/files.h"
#include "platform/log.h"
#include "platform/threads.h"

namespace publish::chat_stream {

Response event_stream_response(std::vector<Header> headers, std::function<void(int fd)> worker) {
  int fds[2];
  // Without O_CLOEXEC a child program could inherit the write end and keep the answer open after
  // the worker closed its own.
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    return json_response(500, "{\"error\":" + json_str(std::strerror(errno)) + "}");
  }
  if (auto working = platform::spawn_thread([worker = std::move(worker), fd = fds[1]] { worker(fd); }); !working) {
    ::close(fds[0]);
    ::close(fds[1]);
    return json_error(500, working.error());
  }
  headers.push_back({"Content-Type", "text/event-stream; charset=utf-8"});
  headers.push_back({"Cache-Control", "no-cache"});
  return Response{200, std::move(headers), platform::http::StreamBody{fds[0]}};
}

void run_then_close(std::string_view route, std::string_view work, int fd, const std::function<void()>& body) {
  std::string failure;
  // Both handlers keep an exception from skipping the close below, without which the reader would
  // wait for an end that never comes.
  try {
    body();
  } catch (const std::exception& error) {
    failure = error.what();
  } catch (...) {
    failure = "the " + std::string(work) + " stopped unexpectedly";
  }
  if (!failure.empty()) platform::log_line(std::string(route) + " error: " + platform::escape_controls(failure));
  ::close(fd);
}

// The blank line ends a frame; dump escapes line feeds inside strings, so the JSON stays on one
// data line.
void send(int fd, const nlohmann::json& event) {
  // Text that is not valid UTF-8 is written with replacement characters, never an exception.
  std::string frame = "data: " + event.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n\n";
  (void)platform::write_all(fd, frame);  // the client has gone: nothing to tell
}

}  // namespace publish::chat_stream
