#include "support/processes.h"

#include <charconv>
#include <string>
#include <thread>

#include "platform/files.h"

namespace fs = std::filesystem;

namespace test_support {

std::vector<pid_t> processes_working_in(const fs::path& folder) {
  std::vector<pid_t> found;
  std::error_code ec;
  fs::path root = platform::resolve(folder);
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    std::string name = entry.path().filename().string();
    pid_t pid = 0;
    auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), pid);
    if (error != std::errc() || end != name.data() + name.size()) continue;
    fs::path cwd = fs::read_symlink(entry.path() / "cwd", ec);  // fails for zombies
    if (!ec && platform::is_inside(root, cwd)) found.push_back(pid);
  }
  return found;
}

bool no_process_left_in(const fs::path& folder, std::chrono::milliseconds wait) {
  auto deadline = std::chrono::steady_clock::now() + wait;
  while (!processes_working_in(folder).empty()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

}  // namespace test_support
