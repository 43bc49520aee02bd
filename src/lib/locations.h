// Where the program keeps its data and finds its resources.
#pragma once

#include <filesystem>

namespace lib {

inline constexpr const char* IDENTIFIER = "nl.sorvanel.app";

// The user's configuration folder: $XDG_CONFIG_HOME when it is set and absolute, else
// ~/.config (the home folder from $HOME).
std::filesystem::path config_home();

// The data directory: the configuration folder joined with the application's identifier.
std::filesystem::path data_directory();

// The resources: `resources/` of the folder the program started from, reached through that
// folder even after an update renamed it (platform::program_folder(); give other programs
// platform::real_path() of it), or the source tree's when that is missing (a build run from its
// own folder before the copy step).
std::filesystem::path resource_directory();

}  // namespace lib
