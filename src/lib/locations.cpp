#include "lib/locations.h"

#include <cstdlib>

namespace fs = std::filesystem;

namespace lib {

fs::path config_home() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg && *xdg && fs::path(xdg).is_absolute()) return xdg;
  const char* home = std::getenv("HOME");
  return fs::path(home ? home : "") / ".config";
}

fs::path data_directory() { return config_home() / IDENTIFIER; }

fs::path resource_directory() {
  std::error_code ec;
  fs::path beside = fs::read_symlink("/proc/self/exe", ec).parent_path() / "resources";
  if (!ec && fs::is_directory(beside, ec)) return beside;
  return SORVANEL_SOURCE_RESOURCES;
}

}  // namespace lib
