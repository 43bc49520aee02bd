// Publishing a project for the local network: build it when it has a build script, copy the
// result into the published folder (served under /p/) and hand back its address.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include "publish/response.h"

namespace publish {

// Builds and copies the project into `published`/<slug> and gives the address under which other
// machines open it, or an error text for the user. Blocks for the whole install and build. The
// earlier copy is served until the new one is complete and takes its place in one step. The
// project must be a real folder, not a link; it is held open from before the build, and the
// copy reads only through that descriptor.
std::expected<std::string, std::string> publish_project(const std::filesystem::path& published,
                                                        const std::filesystem::path& project);

// This machine's address on the local network: the one the system would send from towards the
// outside world (a UDP connect sends nothing); "127.0.0.1" when there is no such route.
std::string local_network_address();

// The address of a published site: on the local network address, or, when the machine has only
// loopback, on the content host of this machine.
std::string published_url(const std::string& address, const std::string& slug);

// POST /api/publish {"dir"}: publishes a project folder.
Response publish_route(const Request& request, const std::filesystem::path& published);

}  // namespace publish
