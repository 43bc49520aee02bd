#include "publish/chat/chat_stream.h"

#include <cerrno>
#include <unistd.h>

namespace publish::chat_stream {

void send(int fd, const nlohmann::json& event) {
  // Text that is not valid UTF-8 is written with replacement characters, never an exception.
  std::string frame = "data: " + event.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n\n";
  size_t done = 0;
  while (done < frame.size()) {
    ssize_t n = ::write(fd, frame.data() + done, frame.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

}  // namespace publish::chat_stream
