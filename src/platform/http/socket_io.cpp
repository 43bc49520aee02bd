/*
 * Reads and writes for non-blocking sockets that behave as if they blocked, but with bounded
 * waits. Each transfer tries its system call first and goes to poll() only on EAGAIN, then tries
 * again. Waits for input end at a fixed deadline or, where a stop descriptor is given, once that
 * is readable; waits for output get a fresh stall allowance each time and ignore stopping.
 */
#include "platform/http/socket_io.h"

#include <cerrno>
#include <poll.h>
#include <sys/sendfile.h>
#include <sys/socket.h>

namespace platform::http {
namespace {

enum class Ready { Yes, TimedOut, Stopped, Failed };

int millis_until(Clock::time_point deadline) {
  // Rounded up, because 0.4 ms rounded down would be 0 and poll() would spin until the deadline.
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 1 << 30));
}

Ready wait_for(int fd, short events, Clock::time_point deadline, int stop_fd) {
  while (true) {
    pollfd fds[2] = {{fd, events, 0}, {stop_fd, POLLIN, 0}};
    int n = ::poll(fds, stop_fd >= 0 ? 2 : 1, millis_until(deadline));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Ready::Failed;
    // Stopping wins over readiness when both are reported in the same poll.
    if (stop_fd >= 0 && (fds[1].revents & POLLIN)) return Ready::Stopped;
    if (fds[0].revents) return Ready::Yes;  // errors and hang-ups show in the read or write
    // poll() can time out before a deadline beyond the cap in millis_until, so the clock decides.
    if (Clock::now() >= deadline) return Ready::TimedOut;
  }
}

// Waits until the socket takes bytes again; false after `stall` without progress.
bool wait_writable(int fd, std::chrono::milliseconds stall) {
  return wait_for(fd, POLLOUT, Clock::now() + stall, -1) == Ready::Yes;
}

}  // namespace

std::expected<void, ReadFailure> wait_readable(int fd, Clock::time_point deadline, int stop_fd) {
  switch (wait_for(fd, POLLIN, deadline, stop_fd)) {
    case Ready::Yes: return {};
    case Ready::TimedOut: return std::unexpected(ReadFailure::TimedOut);
    case Ready::Stopped: return std::unexpected(ReadFailure::Stopped);
    case Ready::Failed: break;
  }
  return std::unexpected(ReadFailure::Closed);
}

std::expected<size_t, ReadFailure> read_some(int fd, std::string& into, size_t max, Clock::time_point deadline,
                                             int stop_fd) {
  size_t old = into.size();
  while (true) {
    // The room for the bytes is not zeroed first: only what recv() wrote is kept.
    ssize_t n = 0;
    int error = 0;
    // The callback's result becomes the string's length, so a failed recv() leaves `into` as it
    // was. errno is copied at once, before later calls can change it.
    into.resize_and_overwrite(old + max, [&](char* data, size_t) {
      n = ::recv(fd, data + old, max, 0);
      error = errno;
      return old + (n > 0 ? static_cast<size_t>(n) : 0);
    });
    if (n > 0) return static_cast<size_t>(n);
    if (n == 0) return std::unexpected(ReadFailure::Closed);
    if (error == EINTR) continue;
    if (error != EAGAIN && error != EWOULDBLOCK) return std::unexpected(ReadFailure::Closed);
    if (auto ready = wait_readable(fd, deadline, stop_fd); !ready) return std::unexpected(ready.error());
  }
}

bool send_all(int fd, std::string_view bytes, std::chrono::milliseconds stall, bool more) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE, which
    // would end the process by default.
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | (more ? MSG_MORE : 0));
    if (n > 0) {
      bytes.remove_prefix(static_cast<size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!wait_writable(fd, stall)) return false;
    } else {
      return false;
    }
  }
  return true;
}

bool send_file(int fd, int file, uint64_t size, std::chrono::milliseconds stall) {
  off_t offset = 0;
  constexpr size_t PIECE = 1 << 20;
  while (static_cast<uint64_t>(offset) < size) {
    size_t piece = static_cast<size_t>(std::min<uint64_t>(PIECE, size - static_cast<uint64_t>(offset)));
    // sendfile() advances `offset` by what it sent, so a partial send resumes correctly: 2.5 MiB
    // goes out as 1, 1 and 0.5 MiB if nothing is cut short.
    ssize_t n = ::sendfile(fd, file, &offset, piece);
    if (n > 0) continue;
    if (n == 0) return false;  // the file is shorter than when it was opened
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
    if (!wait_writable(fd, stall)) return false;
  }
  return true;
}

// Ends at the first failed read, be it a close or a wait that reached the deadline.
void drain(int fd, std::chrono::milliseconds time) {
  auto deadline = Clock::now() + time;
  std::string dropped;
  while (read_some(fd, dropped, 64 * 1024, deadline, -1)) dropped.clear();
}

}  // namespace platform::http
