// The router's own small routes: opening the maker's site and the shell's error reports.
#pragma once

#include "publish/response.h"

namespace publish {

// GET /api/open?page=...: opens a page of the maker's web site in the user's browser.
Response open_route(const Request& request);
// POST /api/clientlog: writes the shell's error report as one log line.
Response clientlog_route(const Request& request);

}  // namespace publish
