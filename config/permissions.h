// The permission set of the web pages: the window-shell commands granted to local content of
// the windows "main" and "notebook", and the opener's address scope.
#pragma once

#include <expected>
#include <string>

#include "platform/access.h"

namespace run_ {

// Builds the access authority; fails only when a window pattern is not a glob pattern.
std::expected<platform::AccessAuthority, std::string> permission_set();

}  // namespace run_
