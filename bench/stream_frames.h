// What the stream benchmarks share: CPU time, and the event frames of a streamed answer read
// from its pipe with the moment each arrived.
#pragma once

#include <chrono>
#include <string>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

namespace bench {

using Clock = std::chrono::steady_clock;

// User and system time of RUSAGE_SELF or RUSAGE_CHILDREN, in seconds.
inline double cpu_seconds(int who) {
  rusage usage{};
  getrusage(who, &usage);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

inline double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

struct Frame {
  Clock::time_point read_at;
  std::string event;  // the frame's text after "data: "
};

// Reads "data: ...\n\n" frames from the descriptor until it ends.
inline std::vector<Frame> read_frames(int fd) {
  std::vector<Frame> frames;
  std::string pending;
  char buffer[65536];
  while (true) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    auto now = Clock::now();
    pending.append(buffer, static_cast<size_t>(n));
    for (size_t end; (end = pending.find("\n\n")) != std::string::npos; pending.erase(0, end + 2)) {
      frames.push_back({now, pending.substr(6, end - 6)});
    }
  }
  return frames;
}

}  // namespace bench
