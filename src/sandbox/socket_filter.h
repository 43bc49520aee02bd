// The seccomp filter of the confined programs. They share the network namespace (the engine
// listens on loopback and reaches the model service), so the desktop session's abstract sockets
// (the X server's @/tmp/.X11-unix/X0, some D-Bus buses) stay reachable by name; refusing to
// create AF_UNIX sockets at all closes those and every path socket alike. socketpair stays
// allowed: node and the engine talk to their own children through such pairs. io_uring, which
// would create sockets past the filter, is refused as well.
#pragma once

#include <expected>
#include <string>

namespace sandbox {

// The filter as the BPF program bytes that bubblewrap's --seccomp reads from a descriptor, or
// why it could not be made.
std::expected<std::string, std::string> unix_socket_filter();

}  // namespace sandbox
