#include "support/processes.h"

#include <charconv>
#include <functional>
#include <string>
#include <thread>
#include <unistd.h>

#include "platform/files.h"

namespace fs = std::filesystem;

namespace test_support {
namespace {

// Every process id in /proc.
std::vector<pid_t> all_processes() {
  std::vector<pid_t> found;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    std::string name = entry.path().filename().string();
    pid_t pid = 0;
    auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), pid);
    if (error == std::errc() && end == name.data() + name.size()) found.push_back(pid);
  }
  return found;
}

// Waits until `find` finds no process; true when that happened within the time.
bool until_none(const std::function<std::vector<pid_t>()>& find, std::chrono::milliseconds wait) {
  auto deadline = std::chrono::steady_clock::now() + wait;
  while (!find().empty()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

}  // namespace

std::vector<pid_t> processes_working_in(const fs::path& folder) {
  std::vector<pid_t> found;
  fs::path root = platform::resolve(folder);
  for (pid_t pid : all_processes()) {
    std::error_code ec;
    fs::path cwd = fs::read_symlink(fs::path("/proc") / std::to_string(pid) / "cwd", ec);  // fails for zombies
    if (!ec && platform::is_inside(root, cwd)) found.push_back(pid);
  }
  return found;
}

bool no_process_left_in(const fs::path& folder, std::chrono::milliseconds wait) {
  return until_none([&] { return processes_working_in(folder); }, wait);
}

std::vector<pid_t> children_named(const std::string& program) {
  std::vector<pid_t> found;
  for (pid_t pid : all_processes()) {
    // "pid (comm) state ppid ...": comm may hold blanks, so the fields after it are read from
    // the last ")".
    auto stat = platform::read_file(fs::path("/proc") / std::to_string(pid) / "stat");
    if (!stat) continue;
    size_t open = stat->find('('), close = stat->rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 4 > stat->size()) continue;
    std::string comm = stat->substr(open + 1, close - open - 1);
    pid_t parent = 0;
    const char* fields = stat->data() + close + 4;  // after ") S "
    std::from_chars(fields, stat->data() + stat->size(), parent);
    if (parent == ::getpid() && comm == program) found.push_back(pid);
  }
  return found;
}

bool no_child_named(const std::string& program, std::chrono::milliseconds wait) {
  return until_none([&] { return children_named(program); }, wait);
}

}  // namespace test_support
