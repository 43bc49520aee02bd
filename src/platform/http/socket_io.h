// Reads and writes on a non-blocking socket, each bounded in time, so that no client can hold
// a server thread forever by sending or taking bytes slowly.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace platform::http {

using Clock = std::chrono::steady_clock;

enum class ReadFailure {
  Closed,    // the client closed its side or the connection broke
  TimedOut,  // nothing came before the deadline
  Stopped,   // the server is stopping (the stop descriptor became readable)
};

// Appends what the socket holds to `into`, at most `max` bytes, waiting for at least one byte
// until `deadline`. `stop_fd` (readable once the server stops) ends the wait early; -1 for none.
std::expected<size_t, ReadFailure> read_some(int fd, std::string& into, size_t max, Clock::time_point deadline,
                                             int stop_fd);

// Waits until the socket has bytes to read (or the client closed it), as read_some would.
std::expected<void, ReadFailure> wait_readable(int fd, Clock::time_point deadline, int stop_fd);

// Writes all the bytes; false when the connection failed or the client took no byte for
// `stall`. With `more`, further bytes follow at once, so the kernel may hold these back to send
// them together in fewer packets.
bool send_all(int fd, std::string_view bytes, std::chrono::milliseconds stall, bool more = false);

// Copies `size` bytes of the file from its start to the socket, in pieces; false as above, or
// when the file ends early.
bool send_file(int fd, int file, uint64_t size, std::chrono::milliseconds stall);

// Reads and drops what the client still sends, until it closes or `time` has passed.
void drain(int fd, std::chrono::milliseconds time);

}  // namespace platform::http
