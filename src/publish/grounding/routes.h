// The shell's grounding routes: choosing the library folder and switching packs.
#pragma once

#include "publish/response.h"

namespace publish {

// GET /api/library: the library folder and how many documents it holds.
// POST /api/library {"path"}: sets the folder (an empty one forgets it).
Response library_route(const Request& request);
// GET /api/packs: the pack manifest. POST /api/packs {"id", "enabled"}: switches a pack.
Response packs_route(const Request& request);

}  // namespace publish
