#include "platform/session_bus.h"

#include <cstdlib>
#include <system_error>

#include "platform/known_dirs.h"
#include "platform/process.h"

namespace platform {
namespace {

// The socket GLib and libdbus try when no address is set.
bool bus_socket_exists() {
  std::error_code ec;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  std::filesystem::path folder = runtime && *runtime ? runtime : xdg_base_dir("XDG_CACHE_HOME", ".cache");
  return std::filesystem::exists(folder / "bus", ec);
}

}  // namespace

bool session_bus_unreachable() {
  if (std::getenv("DBUS_SESSION_BUS_ADDRESS")) return false;
  if (bus_socket_exists()) return false;
  // GLib looks dbus-launch up in PATH; libdbus runs it from its own folder.
  return unstartable("dbus-launch") && unstartable("/usr/bin/dbus-launch");
}

void skip_session_bus_launch() {
  if (session_bus_unreachable()) setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1);
}

}  // namespace platform
