// Start-up time: from the start of the process to the shell being shown in the main window,
// with the agent engine present. Runs the built executable on its own Xvfb display, beside a
// small shell page that reports its load through POST /api/clientlog, a few times over.
//
// The engine is OPENCODE_BIN when set, else build/binaries/opencode when the build placed it
// there, else whatever the program finds itself. Every run gets a fresh HOME.
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "platform/process.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* SHELL_PAGE = R"(<!doctype html><meta charset="utf-8"><title>shell</title>
<script>fetch("/api/clientlog",{method:"POST",headers:{"Content-Type":"application/json"},
body:JSON.stringify({where:"bench",message:"shown",page:location.href})});</script>)";
constexpr const char* SHOWN = "client error [bench]: shown";
constexpr int RUNS = 3;
constexpr int LIMIT_SECONDS = 90;

fs::path build_dir() { return fs::read_symlink("/proc/self/exe").parent_path().parent_path(); }

// Runs this benchmark again in a network namespace of its own, so the fixed ports are free.
void isolate_network(char** argv) {
  if (getenv("SORVANEL_BENCH_ISOLATED") || getuid() != 0) return;
  setenv("SORVANEL_BENCH_ISOLATED", "1", 1);
  std::string self = fs::read_symlink("/proc/self/exe").string();
  execlp("unshare", "unshare", "-n", "sh", "-c", "ip link set lo up && exec \"$0\"", self.c_str(), (char*)nullptr);
  (void)argv;  // unshare is missing: measure on the shared network
}

struct Display {
  pid_t pid = -1;
  std::string name;
  Display() {
    platform::Command command{.program = "Xvfb",
                              .args = {"-displayfd", "1", "-screen", "0", "1280x1024x24", "-nolisten", "tcp"}};
    command.err = platform::Stream::discard;
    auto child = platform::spawn(command);
    if (!child) return;
    pid = child->pid;
    std::string number;
    for (char c; read(child->out, &c, 1) == 1 && c != '\n';) number += c;
    close(child->out);
    if (!number.empty()) name = ":" + number;
  }
  ~Display() {
    if (pid > 0) kill(pid, SIGTERM), platform::wait_child(pid);
  }
};

std::string engine_program() {
  if (const char* set = getenv("OPENCODE_BIN"); set && *set) return set;
  fs::path built = build_dir() / "binaries" / "opencode";
  return fs::is_regular_file(built) ? built.string() : "";
}

// One start: milliseconds until the shell reported its load, or -1.
long one_run(const Display& display, const std::string& engine) {
  char pattern[] = "/tmp/sorvanel-bench-XXXXXX";
  fs::path root = mkdtemp(pattern);
  fs::create_directories(root / "app" / "resources" / "shell-dist");
  fs::create_directories(root / "home");
  fs::copy_file(build_dir() / "sorvanel", root / "app" / "sorvanel");
  std::ofstream(root / "app" / "resources" / "shell-dist" / "index.html") << SHELL_PAGE;

  platform::Command command{.program = (root / "app" / "sorvanel").string()};
  command.env = {{"HOME", (root / "home").string()}, {"DISPLAY", display.name}, {"NO_AT_BRIDGE", "1"}};
  if (!engine.empty()) command.env.emplace_back("OPENCODE_BIN", engine);
  command.env_unset = {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "WAYLAND_DISPLAY"};
  command.out = platform::Stream::discard;
  auto start = Clock::now();
  auto child = platform::spawn(command);
  long elapsed = -1;
  if (child) {
    std::string log;
    while (Clock::now() - start < std::chrono::seconds(LIMIT_SECONDS)) {
      pollfd ready{child->err, POLLIN, 0};
      if (poll(&ready, 1, 100) <= 0) continue;
      char buffer[4096];
      ssize_t n = read(child->err, buffer, sizeof buffer);
      if (n <= 0) break;
      log.append(buffer, size_t(n));
      if (log.find(SHOWN) != std::string::npos) {
        elapsed = long(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
        break;
      }
    }
    kill(child->pid, SIGTERM);
    platform::wait_child(child->pid);
    close(child->err);
  }
  std::error_code ignored;
  fs::remove_all(root, ignored);
  return elapsed;
}

}  // namespace

int main(int, char** argv) {
  isolate_network(argv);
  Display display;
  if (display.name.empty()) {
    std::fprintf(stderr, "startup: Xvfb could not be started\n");
    return 1;
  }
  std::string engine = engine_program();
  std::printf("startup: engine %s\n", engine.empty() ? "as the program finds it" : engine.c_str());
  std::vector<long> times;
  for (int i = 0; i < RUNS; ++i) {
    long ms = one_run(display, engine);
    if (ms < 0) {
      std::fprintf(stderr, "startup: run %d: the shell was not shown within %d s\n", i + 1, LIMIT_SECONDS);
      return 1;
    }
    std::printf("startup: run %d: process start to shell shown %ld ms\n", i + 1, ms);
    times.push_back(ms);
  }
  std::sort(times.begin(), times.end());
  std::printf("startup: median %ld ms over %d runs\n", times[times.size() / 2], RUNS);
  return 0;
}
