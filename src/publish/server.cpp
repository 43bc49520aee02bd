#include "publish/server.h"

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "platform/files.h"
#include "platform/log.h"
#include "publish/router.h"
#include "publish/state.h"

namespace publish {

void start(const std::filesystem::path& data_dir, const std::filesystem::path& shell_dir,
           platform::AppHandle app) {
  platform::make_dirs(data_dir / "published");
  DATA_DIR.set(data_dir);
  SHELL_DIR.set(shell_dir);
  APP.set(std::move(app));
  try {
    std::thread(accept_loop, data_dir / "published").detach();
  } catch (const std::system_error&) {
    std::fputs("failed to spawn thread\n", stderr);
    std::abort();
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
