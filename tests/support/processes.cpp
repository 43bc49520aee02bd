#include "support/processes.h"

#include <algorithm>
#include <charconv>
#include <functional>
#include <map>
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

// The parent of the process, or 0 when it has ended. "pid (comm) state ppid ...": comm may hold
// blanks, so the fields after it are read from the last ")".
pid_t parent_of(pid_t pid) {
  auto stat = platform::read_file(fs::path("/proc") / std::to_string(pid) / "stat");
  if (!stat) return 0;
  size_t close = stat->rfind(')');
  if (close == std::string::npos || close + 4 > stat->size()) return 0;
  pid_t parent = 0;
  std::from_chars(stat->data() + close + 4, stat->data() + stat->size(), parent);  // after ") S "
  return parent;
}

}  // namespace

std::vector<std::string> programs_started_from(const fs::path& folder) {
  // Compared as text: the program is a link, which resolving would take out of the folder.
  std::string prefix = (folder / "").string();
  std::vector<std::string> found;
  for (pid_t pid : all_processes()) {
    // A zombie's command line is empty.
    auto cmdline = platform::read_file(fs::path("/proc") / std::to_string(pid) / "cmdline");
    if (!cmdline || cmdline->empty()) continue;
    std::string program = cmdline->substr(0, cmdline->find('\0'));
    if (program.starts_with(prefix)) found.push_back(program);
  }
  return found;
}

bool no_program_left_from(const fs::path& folder, std::chrono::milliseconds wait) {
  auto deadline = std::chrono::steady_clock::now() + wait;
  while (!programs_started_from(folder).empty()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

std::vector<pid_t> descendants_of(pid_t ancestor) {
  std::multimap<pid_t, pid_t> children;
  for (pid_t pid : all_processes()) children.emplace(parent_of(pid), pid);
  std::vector<pid_t> found, pending{ancestor};
  while (!pending.empty()) {
    pid_t pid = pending.back();
    pending.pop_back();
    for (auto [at, end] = children.equal_range(pid); at != end; ++at) {
      found.push_back(at->second);
      pending.push_back(at->second);
    }
  }
  return found;
}

std::optional<pid_t> process_known_as(pid_t own_id, const std::string& entry) {
  for (pid_t pid : all_processes()) {
    fs::path proc = fs::path("/proc") / std::to_string(pid);
    // "NSpid:\t<id here>\t...\t<innermost id>"
    std::string status = platform::read_file(proc / "status").value_or("");
    auto line = status.find("\nNSpid:");
    if (line == std::string::npos) continue;
    std::string ids = status.substr(line + 7, status.find('\n', line + 1) - line - 7);
    auto last = ids.find_last_of(" \t");
    if (last == std::string::npos || ids.substr(last + 1) != std::to_string(own_id)) continue;
    // A zombie's environment is empty.
    std::string environment = platform::read_file(proc / "environ").value_or("");
    for (size_t at = 0; at < environment.size();) {
      size_t end = std::min(environment.find('\0', at), environment.size());
      if (environment.compare(at, end - at, entry) == 0) return pid;
      at = end + 1;
    }
  }
  return std::nullopt;
}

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
