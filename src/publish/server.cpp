#include "publish/server.h"

#include "platform/files.h"
#include "platform/log.h"
#include "platform/threads.h"
#include "publish/router.h"
#include "publish/state.h"

namespace publish {

void start(const std::filesystem::path& data_dir, const std::filesystem::path& shell_dir,
           platform::AppHandle app) {
  platform::make_dirs(data_dir / "published");
  DATA_DIR.set(data_dir);
  SHELL_DIR.set(shell_dir);
  APP.set(std::move(app));
  // Without a thread for it, the program goes on without a control server, as when the port
  // is taken.
  if (auto serving = platform::spawn_thread([published = data_dir / "published"] { accept_loop(published); });
      !serving) {
    platform::log_line("control server failed to start: " + serving.error());
  }
}

void accept_loop(std::filesystem::path published) {
  auto server = platform::http::Server::create("0.0.0.0", CONTROL_PORT);
  if (!server) {
    platform::log_line("control server failed to start: " + server.error());
    return;
  }
  // The HTTP server runs each connection on a thread of its own.
  (*server)->serve([published](platform::http::Request& request) {
    return request_thread(request, published);
  });
}

platform::http::Response request_thread(platform::http::Request& request, const std::filesystem::path& published) {
  return handle(std::move(request), published);
}

}  // namespace publish
