// Starting the control server on port 4272.
#pragma once

#include <filesystem>

#include "platform/app_handle.h"
#include "platform/http/http_server.h"

namespace publish {

inline constexpr int CONTROL_PORT = 4272;

// Stores DATA_DIR, SHELL_DIR and APP, creates the published folder and starts the server
// thread; returns at once.
void start(const std::filesystem::path& data_dir, const std::filesystem::path& shell_dir,
           platform::AppHandle app);

// The server thread: listens on 0.0.0.0:4272 and hands every request to the router.
void accept_loop(std::filesystem::path published);

// One request: the router's answer to it.
platform::http::Response request_thread(platform::http::Request& request, const std::filesystem::path& published);

}  // namespace publish
