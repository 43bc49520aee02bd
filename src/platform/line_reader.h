// Lines of a descriptor (a child's output, say), read through an 8 KiB buffer, with bounds on
// how long a wait for bytes may take and how long a line may grow.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

namespace platform {

class LineReader {
 public:
  enum class Status {
    line,      // a line was read
    end,       // the output ended or could not be read further
    stalled,   // no byte came within the idle wait, or the deadline passed
    too_long,  // a line is longer than the limit; the next call goes on after that line's end
    abandoned, // the watched descriptor hung up: whoever wanted the lines has gone
  };

  struct Bounds {
    size_t max_line = 8 * 1024 * 1024;
    // The longest wait for the next bytes; none waits as long as the deadline allows.
    std::optional<std::chrono::milliseconds> idle;
    // When reading gives up altogether; none reads until the output ends.
    std::optional<std::chrono::steady_clock::time_point> deadline;
    // A descriptor whose hang-up or error ends the reading, such as the write end of a pipe
    // to a client that closed its read end; -1 watches nothing.
    int watch = -1;
  };

  LineReader(int fd, Bounds bounds) : fd_(fd), bounds_(bounds) {}

  // The next line without its "\n" (and a "\r" before it) in `line`. Bytes after the last line
  // feed count as a line once the output ends.
  Status next(std::string& line);

  // Waits up to `wait` until bytes (or the end of the output) can be read, without reading
  // them; false when nothing came in time.
  bool wait_for_bytes(std::chrono::milliseconds wait) const;

 private:
  // Reads what is there into `pending_`; Status::line means something was added.
  Status fill();
  // The poll timeout for the next wait, in milliseconds (-1: no limit).
  int wait_ms() const;

  int fd_;
  Bounds bounds_;
  std::string pending_;     // bytes read and not yet given out, the current line from `start_` on
  size_t start_ = 0;        // where the current line begins in `pending_`
  size_t scanned_ = 0;      // bytes of `pending_` known to hold no line feed
  bool skipping_ = false;   // dropping the rest of a line that was too long
};

}  // namespace platform
