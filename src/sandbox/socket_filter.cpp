#include "sandbox/socket_filter.h"

#include <cerrno>
#include <cstring>
#include <memory>
#include <seccomp.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

namespace sandbox {
namespace {

struct ReleaseFilter {
  void operator()(scmp_filter_ctx context) const { seccomp_release(context); }
};
using Filter = std::unique_ptr<void, ReleaseFilter>;

std::string failure(const char* step, int error) { return std::string(step) + ": " + std::strerror(error); }

// The exported program, read back from the memory file it was written to.
std::expected<std::string, std::string> exported(const Filter& filter) {
  int fd = ::memfd_create("sandbox-filter", MFD_CLOEXEC);
  if (fd < 0) return std::unexpected(failure("memfd_create", errno));
  std::string program;
  int error = -seccomp_export_bpf(filter.get(), fd);
  if (error == 0 && ::lseek(fd, 0, SEEK_SET) != 0) error = errno;
  char buffer[4096];
  for (ssize_t n = 0; error == 0 && (n = ::read(fd, buffer, sizeof buffer)) != 0;) {
    if (n > 0) {
      program.append(buffer, static_cast<size_t>(n));
    } else if (errno != EINTR) {
      error = errno;
    }
  }
  ::close(fd);
  if (error != 0) return std::unexpected(failure("exporting the seccomp filter", error));
  return program;
}

}  // namespace

std::expected<std::string, std::string> unix_socket_filter() {
  // Everything is allowed but socket(AF_UNIX, ...), which fails as a refused permission would.
  // seccomp_init's filter also kills any call made through another architecture's entry, so
  // the rule cannot be stepped around that way.
  Filter filter(seccomp_init(SCMP_ACT_ALLOW));
  if (!filter) return std::unexpected(std::string("seccomp_init failed"));
  // The family is an int: only its low 32 bits count, whatever the caller leaves above them.
  int error = -seccomp_rule_add(filter.get(), SCMP_ACT_ERRNO(EACCES), SCMP_SYS(socket), 1,
                                SCMP_A0(SCMP_CMP_MASKED_EQ, 0xffffffffU, AF_UNIX));
  if (error != 0) return std::unexpected(failure("seccomp_rule_add", error));
  // An io_uring creates sockets with its own operations, which no system call filter sees; the
  // programs fall back to plain calls when a ring cannot be made.
  error = -seccomp_rule_add(filter.get(), SCMP_ACT_ERRNO(EPERM), SCMP_SYS(io_uring_setup), 0);
  if (error != 0) return std::unexpected(failure("seccomp_rule_add", error));
  return exported(filter);
}

}  // namespace sandbox
