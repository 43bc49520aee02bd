#include "platform/http/task_headroom.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <string_view>
#include <sys/resource.h>
#include <unistd.h>

namespace platform {
namespace {

// The whole of a small /proc file, or empty when it cannot be read.
std::string_view read_small(const char* path, char (&buffer)[4096]) {
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  ssize_t n = ::read(fd, buffer, sizeof buffer - 1);
  ::close(fd);
  return n > 0 ? std::string_view(buffer, static_cast<size_t>(n)) : std::string_view();
}

// The number after "<field>:" at the start of a line of /proc/PID/status; -1 when missing.
long status_number(std::string_view status, std::string_view field) {
  for (size_t at = 0; at < status.size();) {
    size_t end = status.find('\n', at);
    std::string_view line = status.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
    if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':') {
      return std::strtol(std::string(line.substr(field.size() + 1)).c_str(), nullptr, 10);
    }
    if (end == std::string_view::npos) break;
    at = end + 1;
  }
  return -1;
}

// Every task on the machine (the second number of the fourth field of /proc/loadavg); -1 when
// it cannot be read.
long machine_tasks() {
  char buffer[4096];
  std::string_view text = read_small("/proc/loadavg", buffer);
  size_t slash = text.find('/');
  if (slash == std::string_view::npos) return -1;
  return std::strtol(std::string(text.substr(slash + 1)).c_str(), nullptr, 10);
}

// The tasks whose real user is `user`: the limit counts by real user id.
long user_tasks(uid_t user) {
  DIR* proc = ::opendir("/proc");
  if (!proc) return 0;
  long count = 0;
  char path[320];
  char buffer[4096];
  while (dirent* entry = ::readdir(proc)) {
    if (entry->d_name[0] < '1' || entry->d_name[0] > '9') continue;
    std::snprintf(path, sizeof path, "/proc/%s/status", entry->d_name);
    std::string_view status = read_small(path, buffer);
    if (status_number(status, "Uid") != static_cast<long>(user)) continue;
    count += std::max(1L, status_number(status, "Threads"));
  }
  ::closedir(proc);
  return count;
}

}  // namespace

std::optional<long> tasks_left(long enough) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NPROC, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return std::nullopt;
  long cap = static_cast<long>(limit.rlim_cur);
  // One small read settles it while the whole machine stays well below the limit.
  long everyone = machine_tasks();
  if (everyone >= 0 && cap - everyone >= enough) return cap - everyone;
  return cap - user_tasks(::getuid());
}

bool TaskHeadroom::take_one(long reserve) {
  auto now = std::chrono::steady_clock::now();
  if (!counted_ || now - counted_at_ >= recount_) {
    // A lower bound that leaves room for a whole recount period of grants is as good as a count.
    left_ = tasks_left(ENOUGH);
    counted_at_ = now;
    counted_ = true;
  }
  if (!left_) return true;
  if (*left_ <= reserve) return false;
  --*left_;
  return true;
}

}  // namespace platform
