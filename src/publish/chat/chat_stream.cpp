#include "publish/chat/chat_stream.h"

#include "platform/files.h"

namespace publish::chat_stream {

void send(int fd, const nlohmann::json& event) {
  // Text that is not valid UTF-8 is written with replacement characters, never an exception.
  std::string frame = "data: " + event.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n\n";
  (void)platform::write_all(fd, frame);  // the client has gone: nothing to tell
}

}  // namespace publish::chat_stream
