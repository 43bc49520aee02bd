/*
 * Works each path out again on every call and keeps no state here.
 */
#include "lib/locations.h"

#include "platform/known_dirs.h"

namespace fs = std::filesystem;

namespace lib {

fs::path config_home() { return platform::xdg_base_dir("XDG_CONFIG_HOME", ".config"); }

fs::path data_directory() { return config_home() / IDENTIFIER; }

fs::path resource_directory() {
  std::error_code ec;
  fs::path beside = platform::resources_beside_executable();
  // With the error code, a failed check counts as no directory instead of throwing.
  if (!beside.empty() && fs::is_directory(beside, ec)) return beside;
  return SORVANEL_SOURCE_RESOURCES;
}

}  // namespace lib
