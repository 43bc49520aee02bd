// The project routes of the control server: the recent projects, a project's history,
// restoring an earlier page and the snapshot the user asks for.
#pragma once

#include "publish/response.h"

namespace publish {

// GET /api/projects: the twelve most recently changed projects.
Response projects_route(const Request& request);
// GET /api/history?project=<name>: the project's last 30 commits, newest first.
Response history_route(const Request& request);
// POST /api/restore {"project","hash"}: puts that commit's index.html back and commits it.
Response restore_route(const Request& request);
// POST /api/snapshot {"dir"}: commits what changed and pushes when GitLab is linked.
Response snapshot_route(const Request& request);

}  // namespace publish
