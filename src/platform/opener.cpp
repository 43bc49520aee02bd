#include "platform/opener.h"

#include "platform/process.h"

namespace platform {

const char* opener_program() {
#ifdef __APPLE__
  return "open";
#else
  return "xdg-open";
#endif
}

void open_url(const std::string& url) {
  Command command{.program = opener_program(), .args = {url}};
  command.out = Stream::discard;
  command.err = Stream::discard;
  command.outlives_program = true;  // the browser stays open after Sorvanel ends
  (void)spawn_detached(command);
}

}  // namespace platform
