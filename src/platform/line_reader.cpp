#include "platform/line_reader.h"

#include <algorithm>
#include <cerrno>
#include <poll.h>
#include <unistd.h>
#include <utility>

namespace platform {

LineReader::Status LineReader::next(std::string& line) {
  while (true) {
    size_t feed = pending_.find('\n', scanned_);
    if (feed != std::string::npos) {
      size_t begin = std::exchange(start_, feed + 1);
      scanned_ = start_;
      if (std::exchange(skipping_, false)) continue;  // the end of a line reported too long
      size_t length = feed - begin;
      if (length > 0 && pending_[feed - 1] == '\r') --length;
      if (length > bounds_.max_line) return Status::too_long;
      line.assign(pending_, begin, length);
      return Status::line;
    }
    // No line feed after `start_`: the lines before it are done with, and so is all of a line
    // being skipped. Each byte is scanned once and moved at most once.
    bool too_long = !skipping_ && pending_.size() - start_ > bounds_.max_line;
    if (skipping_ || too_long) {
      pending_.clear();
    } else {
      pending_.erase(0, start_);
    }
    start_ = 0;
    scanned_ = pending_.size();
    if (too_long) {
      skipping_ = true;
      return Status::too_long;
    }
    Status filled = fill();
    if (filled == Status::end && !pending_.empty() && !skipping_) {
      line = std::move(pending_);
      pending_.clear();
      scanned_ = 0;
      if (line.ends_with('\r')) line.pop_back();
      return line.size() > bounds_.max_line ? Status::too_long : Status::line;
    }
    if (filled != Status::line) return filled;
  }
}

bool LineReader::wait_for_bytes(std::chrono::milliseconds wait) const {
  if (pending_.size() > start_) return true;
  pollfd waiting{fd_, POLLIN, 0};
  auto until = std::chrono::steady_clock::now() + wait;
  while (true) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    int ready = ::poll(&waiting, 1, static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0)));
    if (ready >= 0 || errno != EINTR) return ready > 0;
  }
}

int LineReader::wait_ms() const {
  using namespace std::chrono;
  std::optional<milliseconds> wait = bounds_.idle;
  if (bounds_.deadline) {
    auto left = ceil<milliseconds>(*bounds_.deadline - steady_clock::now());
    wait = std::max(milliseconds(0), wait ? std::min(*wait, left) : left);
  }
  if (!wait) return -1;
  return static_cast<int>(std::min<milliseconds::rep>(wait->count(), 24 * 3600 * 1000));
}

LineReader::Status LineReader::fill() {
  // Asking for no event on the watched descriptor still reports its hang-up and errors.
  pollfd waiting[2] = {{fd_, POLLIN, 0}, {bounds_.watch, 0, 0}};
  nfds_t count = bounds_.watch >= 0 ? 2 : 1;
  int ready;
  do {
    ready = ::poll(waiting, count, wait_ms());
  } while (ready < 0 && errno == EINTR);
  if (ready == 0) return Status::stalled;
  if (ready < 0) return Status::end;
  if (count == 2 && waiting[1].revents != 0) return Status::abandoned;
  char buffer[8192];
  ssize_t n;
  do {
    n = ::read(fd_, buffer, sizeof buffer);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return Status::end;  // a read error ends the reading like the end of output
  pending_.append(buffer, static_cast<size_t>(n));
  return Status::line;
}

}  // namespace platform
