#include "platform/line_reader.h"

#include <algorithm>
#include <cerrno>
#include <poll.h>
#include <unistd.h>

namespace platform {

LineReader::Status LineReader::next(std::string& line) {
  while (true) {
    size_t feed = pending_.find('\n', scanned_);
    if (feed != std::string::npos) {
      if (skipping_) {
        // The end of the line that was too long: what follows is a new line.
        pending_.erase(0, feed + 1);
        scanned_ = 0;
        skipping_ = false;
        continue;
      }
      line.assign(pending_, 0, feed);
      if (line.ends_with('\r')) line.pop_back();
      pending_.erase(0, feed + 1);
      scanned_ = 0;
      return Status::line;
    }
    if (skipping_) {
      pending_.clear();
    } else if (pending_.size() > bounds_.max_line) {
      pending_.clear();
      skipping_ = true;
      scanned_ = 0;
      return Status::too_long;
    }
    scanned_ = pending_.size();
    Status filled = fill();
    if (filled == Status::end && !pending_.empty() && !skipping_) {
      line = std::move(pending_);
      pending_.clear();
      scanned_ = 0;
      if (line.ends_with('\r')) line.pop_back();
      return Status::line;
    }
    if (filled != Status::line) return filled;
  }
}

bool LineReader::wait_for_bytes(std::chrono::milliseconds wait) const {
  if (!pending_.empty()) return true;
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
  pollfd waiting{fd_, POLLIN, 0};
  int ready;
  do {
    ready = ::poll(&waiting, 1, wait_ms());
  } while (ready < 0 && errno == EINTR);
  if (ready == 0) return Status::stalled;
  if (ready < 0) return Status::end;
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
