#include "platform/openat2.h"

#include <cerrno>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace platform {

int openat2_call(int folder, const char* path, uint64_t flags, uint64_t resolve) {
  // Renames elsewhere are brief; a few hundred attempts outlast any real burst of them.
  constexpr int ATTEMPTS = 256;
  open_how how{};
  how.flags = flags | O_CLOEXEC;
  how.resolve = resolve;
  int fd = -1;
  for (int attempt = 0; attempt < ATTEMPTS; ++attempt) {
    fd = static_cast<int>(::syscall(SYS_openat2, folder, path, &how, sizeof how));
    if (fd >= 0 || errno != EAGAIN) break;
  }
  return fd;
}

}  // namespace platform
