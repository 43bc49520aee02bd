// The control server's process-wide values, set once by publish::start before any request.
#pragma once

#include <filesystem>

#include "platform/app_handle.h"
#include "publish/set_once.h"

namespace publish {

inline SetOnce<std::filesystem::path> DATA_DIR;   // the data directory
inline SetOnce<std::filesystem::path> SHELL_DIR;  // the shell bundle's folder
inline SetOnce<platform::AppHandle> APP;          // the running application

// A copy of DATA_DIR, or the empty path while it is unset.
std::filesystem::path data_dir();
// A copy of SHELL_DIR, or the empty path while it is unset.
std::filesystem::path shell_dir();

}  // namespace publish
