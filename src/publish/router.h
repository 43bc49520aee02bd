// The control server's router: every request, one answer.
#pragma once

#include <filesystem>

#include "platform/http/http_server.h"

namespace publish {

// Answers the request by the first route of the table that matches its method and the start
// of its raw target. `published` is the folder of published sites, served under /p/. Routes
// that take a body read it here, up to their limit, before their handler runs.
platform::http::Response handle(platform::http::Request request, const std::filesystem::path& published);

}  // namespace publish
