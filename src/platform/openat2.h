// The kernel's openat2, with the retry its confined walks need.
#pragma once

#include <cstdint>

namespace platform {

// openat2(folder, path) with these open flags (O_CLOEXEC added) and RESOLVE_* flags: the new
// descriptor, or -1 with errno set. A walk confined below the folder fails with EAGAIN when a
// rename anywhere on the system races its "..": that attempt is retried, since the race says
// nothing about the path itself.
int openat2_call(int folder, const char* path, uint64_t flags, uint64_t resolve);

}  // namespace platform
