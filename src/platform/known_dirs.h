// The user's folders by kind, as the XDG conventions place them, and the application's own
// folders under them.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace platform {

// An XDG base folder: the variable's value when it is set and absolute, else the folder under
// the home folder ("$HOME/.config" for XDG_CONFIG_HOME with ".config").
std::filesystem::path xdg_base_dir(const char* variable, const char* under_home);

// The folder the running program was started from, as a path through a descriptor held from
// the first call on: it reaches that folder even after the folder was renamed, but only from
// within this process (other programs are given real_path() of it). The descriptor holds a
// shared flock() on the folder, which says that a program runs from it. Empty when the
// executable's path cannot be read. The first call belongs at start.
std::filesystem::path program_folder();

// `resources/` in program_folder() (it may not exist); empty when that is.
std::filesystem::path resources_beside_executable();

// Where `path` is now, without links, "." or "..": what another program must be given for a
// path through program_folder(). The path itself when it cannot be resolved.
std::filesystem::path real_path(const std::filesystem::path& path);

// A known folder by its name ("home", "config", "data", "localData", "cache", "temp",
// "runtime", "desktop", "document", "download", "picture", "video", "audio", "public",
// "template", "font", "executable", "resource", "appConfig", "appData", "appLocalData",
// "appCache", "appLog"); the app* folders are named after `identifier`. Fails for an unknown
// name and for a folder this system does not have (no XDG_RUNTIME_DIR).
std::expected<std::filesystem::path, std::string> known_directory(const std::string& name,
                                                                 const std::string& identifier);

}  // namespace platform
