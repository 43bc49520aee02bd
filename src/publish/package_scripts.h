// A web project's package scripts: which scripts its package.json names, which package manager
// runs them, and the confined command that runs one.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process.h"

namespace publish {

// Whether the folder's package.json parses and its "scripts" object has a member of that name
// (its value, even null, is not looked at). A missing or broken manifest has no scripts.
bool has_script(const std::filesystem::path& project, std::string_view name);

// "bun", "pnpm", "yarn" or "npm", by the first lock file that exists in the folder.
std::string pkg_manager(const std::filesystem::path& project);

// The package manager run confined, with the arguments, in the project folder, its output
// going to the program's own streams.
platform::Command package_command(const std::string& manager, std::vector<std::string> args,
                                  const std::filesystem::path& project);

// Runs "<manager> install" and waits for it when the folder has no node_modules yet. Its
// outcome is not looked at: a failed install shows up in the run that follows.
void install_when_needed(const std::string& manager, const std::filesystem::path& project);

}  // namespace publish
