// The D-Bus session bus where the desktop has none.
//
// GTK and WebKit (through GLib, and libdbus beneath some libraries) look for the session bus
// while the window comes up. When the environment names none, each library tries to start one
// with `dbus-launch`, and every try forks the whole program first. On a machine where no bus can
// be found and no dbus-launch is installed those tries can only fail, yet each one copies the
// program's page tables and makes its next writes fault: costly while the agent engine starts.
#pragma once

namespace platform {

// Whether nothing can give this process a session bus: no address in the environment, no bus
// socket where the libraries look when no address is set (the user's runtime folder, or GLib's
// stand-in for it, the cache folder, when XDG_RUNTIME_DIR is unset), and no dbus-launch.
bool session_bus_unreachable();

// When the bus is unreachable, names an address that no library can connect to
// ("disabled:"), so that their tries fail at once without forking; the program's children
// inherit it and meet the same absent bus. Belongs at the very start, before any thread runs.
void skip_session_bus_launch();

}  // namespace platform
