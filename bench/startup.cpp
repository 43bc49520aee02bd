// Start-up cost, in rounds: how much later the agent engine answers when the program starts it
// than when the same engine is started alone with the same command line (built by the same
// function, on the same kind of fresh data folder), the time to the shell being shown, and the
// CPU time each part of the program had used by the moment the engine answered. Last, the CPU
// the splash page costs while it waits for an engine that never comes.
//
// The program runs on its own Xvfb display, beside a small shell page that reports its load
// through POST /api/clientlog with the control server's secret, which the window gives it. The engine is OPENCODE_BIN when set, else build/binaries/opencode
// when the build placed it there, else whatever the program finds itself. Every start gets a
// fresh HOME. The program measured is the sorvanel in the build folder above this benchmark's.
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <netinet/in.h>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "lib/engine.h"
#include "lib/engine_config.h"
#include "lib/engine_record.h"
#include "lib/locations.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/random.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

constexpr const char* SHELL_PAGE = R"(<!doctype html><meta charset="utf-8"><title>shell</title>
<script>fetch("/api/clientlog",{method:"POST",
headers:{"Content-Type":"application/json","X-Sorvanel-Token":window.sorvanelToken||""},
body:JSON.stringify({where:"bench",message:"shown",page:location.href})});</script>)";
constexpr const char* SHOWN = "client error [bench]: shown";
constexpr int ROUNDS = 10;
constexpr auto LIMIT = 90s;
constexpr auto ENGINE_POLL = 10ms;
// The splash page without an engine: measured once it has surely loaded, also on a busy
// machine, and before the engine wait (100 tries, 30 s and more) ends and the shell replaces it.
constexpr auto SPLASH_SETTLE = 15s;
constexpr auto SPLASH_SPAN = 10s;
// The parts of the program whose CPU time is told apart, in the order they are printed.
constexpr const char* PARTS[] = {"web view", "notebook kernel", "program", "engine and the rest"};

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

// A folder of its own for one start, removed with the value.
struct Scratch {
  fs::path root;
  Scratch() {
    char pattern[] = "/tmp/sorvanel-bench-XXXXXX";
    root = mkdtemp(pattern);
    fs::create_directories(root / "home");
  }
  ~Scratch() {
    std::error_code ignored;
    fs::remove_all(root, ignored);
  }
  fs::path home() const { return root / "home"; }
};

std::string engine_program() {
  if (const char* set = getenv("OPENCODE_BIN"); set && *set) return set;
  fs::path built = build_dir() / "binaries" / "opencode";
  return fs::is_regular_file(built) ? built.string() : "";
}

// Waits until the engine's port is free again, so the next start measures its own engine.
void wait_engine_gone() {
  for (auto deadline = Clock::now() + 30s; engine_port_answers() && Clock::now() < deadline;) std::this_thread::sleep_for(50ms);
}

long ms_since(Clock::time_point start) {
  return long(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

std::string read_text(const fs::path& path) { return platform::read_file(path).value_or(""); }

// CPU time (user and system) used so far by the process and everything below it, in seconds by
// part. Processes that have already ended are not counted.
std::map<std::string, double> cpu_by_part(pid_t root) {
  std::multimap<pid_t, pid_t> children;
  std::map<pid_t, double> seconds;
  const double tick = double(sysconf(_SC_CLK_TCK));
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string stat = read_text(entry.path() / "stat");
    auto end = stat.rfind(')');
    if (end == std::string::npos) continue;
    std::istringstream rest(stat.substr(end + 2));
    std::vector<std::string> fields{std::istream_iterator<std::string>(rest), {}};
    if (fields.size() < 13) continue;
    pid_t pid = std::stoi(name);
    children.emplace(std::stoi(fields[1]), pid);
    seconds[pid] = double(std::stoull(fields[11]) + std::stoull(fields[12])) / tick;
  }
  std::map<std::string, double> parts;
  std::vector<pid_t> pending{root};
  while (!pending.empty()) {
    pid_t pid = pending.back();
    pending.pop_back();
    for (auto [at, end] = children.equal_range(pid); at != end; ++at) pending.push_back(at->second);
    std::string proc = "/proc/" + std::to_string(pid);
    std::string part = "engine and the rest";
    if (pid == root) part = "program";
    else if (read_text(proc + "/comm").starts_with("WebKit")) part = "web view";
    else if (read_text(proc + "/cmdline").find("notebook-kernel") != std::string::npos) part = "notebook kernel";
    parts[part] += seconds[pid];
  }
  return parts;
}

// When the program started its engine, in milliseconds after its own start, from the record
// the program keeps of its engine (both start times in clock ticks); -1 when there is none.
long engine_spawned_ms(const Scratch& scratch) {
  std::istringstream fields(read_text(engine_record::path(scratch.home() / ".config" / lib::IDENTIFIER)));
  long engine = 0, program = 0;
  unsigned long long engine_start = 0, program_start = 0;
  if (!(fields >> engine >> engine_start >> program >> program_start)) return -1;
  return long((engine_start - program_start) * 1000 / sysconf(_SC_CLK_TCK));
}

struct ProgramStart {
  long engine_ms = -1;  // process start to the engine's port answering
  long spawned_ms = -1;  // process start to the engine's start, to the clock tick
  long shell_ms = -1;   // process start to the shell page reporting its load
  std::map<std::string, double> cpu_at_engine;  // CPU seconds by part when the engine answered
  std::string log;                              // the program's standard error
  long ended_ms = -1;                           // when its standard error closed, if it did
  int exit_code = 0;
};

platform::Command program_command(const Scratch& scratch, const Display& display, const std::string& engine) {
  fs::create_directories(scratch.root / "app" / "resources" / "shell-dist");
  for (const char* file : {"sorvanel", "libsorvanel-window.so"}) fs::copy_file(build_dir() / file, scratch.root / "app" / file);
  std::ofstream(scratch.root / "app" / "resources" / "shell-dist" / "index.html") << SHELL_PAGE;
  platform::Command command{.program = (scratch.root / "app" / "sorvanel").string()};
  command.env = {{"HOME", scratch.home().string()}, {"DISPLAY", display.name}, {"NO_AT_BRIDGE", "1"}};
  if (!engine.empty()) command.env.emplace_back("OPENCODE_BIN", engine);
  command.env_unset = {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "WAYLAND_DISPLAY"};
  command.out = platform::Stream::discard;
  return command;
}

// Its exit code (-1 after a signal); SIGTERM ends a program that still runs with 0.
int stop_program(const platform::Child& child) {
  kill(child.pid, SIGTERM);
  int status = platform::wait_child(child.pid);
  close(child.err);
  wait_engine_gone();
  return status;
}

// One start of the program, until the shell is shown.
ProgramStart program_start(const Display& display, const std::string& engine) {
  Scratch scratch;
  ProgramStart result;
  auto start = Clock::now();
  auto child = platform::spawn(program_command(scratch, display, engine));
  if (!child) return result;
  std::string& log = result.log;
  auto next_probe = start;
  while (Clock::now() - start < LIMIT) {
    if (result.engine_ms < 0 && Clock::now() >= next_probe) {
      next_probe += ENGINE_POLL;
      if (engine_port_answers()) {
        result.engine_ms = ms_since(start);
        result.cpu_at_engine = cpu_by_part(child->pid);
        result.spawned_ms = engine_spawned_ms(scratch);
      }
    }
    pollfd ready{child->err, POLLIN, 0};
    if (poll(&ready, 1, int(ENGINE_POLL.count())) <= 0) continue;
    char buffer[4096];
    ssize_t n = read(child->err, buffer, sizeof buffer);
    if (n <= 0) {
      result.ended_ms = ms_since(start);
      break;
    }
    log.append(buffer, size_t(n));
    if (log.find(SHOWN) != std::string::npos) {
      result.shell_ms = ms_since(start);
      break;
    }
  }
  result.exit_code = stop_program(*child);
  return result;
}

// The engine started by this benchmark as the program starts it: the same configuration files
// and command line in a fresh HOME. Milliseconds until it answered, or -1.
long engine_alone(const std::string& engine) {
  Scratch scratch;
  setenv("HOME", scratch.home().c_str(), 1);
  for (const char* name : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME"}) unsetenv(name);
  fs::path data_dir = lib::data_directory();
  fs::path config_dir = data_dir / "engine-config";
  fs::path engine_data = data_dir / "engine-data";
  fs::create_directories(config_dir);
  fs::create_directories(engine_data);
  reseed_engine(data_dir, config_dir, engine_data);
  platform::make_dirs(data_dir / "projects");
  platform::Command command =
      engine_command(engine.empty() ? "opencode" : engine, config_dir, engine_data, data_dir, platform::random_hex(32));
  command.out = platform::Stream::discard;
  command.err = platform::Stream::discard;
  auto start = Clock::now();
  auto child = platform::spawn(command);
  if (!child) return -1;
  long answered = -1;
  while (Clock::now() - start < LIMIT) {
    if (engine_port_answers()) {
      answered = ms_since(start);
      break;
    }
    std::this_thread::sleep_for(ENGINE_POLL);
  }
  kill_process_group(child->pid);
  platform::wait_child(child->pid);
  wait_engine_gone();
  return answered;
}

// CPU seconds per second that the web view uses while the splash page waits for an engine
// that cannot start.
double splash_waiting(const Display& display) {
  Scratch scratch;
  auto child = platform::spawn(program_command(scratch, display, "/nonexistent/opencode"));
  if (!child) return -1;
  std::this_thread::sleep_for(SPLASH_SETTLE);
  double before = cpu_by_part(child->pid)["web view"];
  std::this_thread::sleep_for(SPLASH_SPAN);
  double after = cpu_by_part(child->pid)["web view"];
  stop_program(*child);
  return (after - before) / std::chrono::duration<double>(SPLASH_SPAN).count();
}

template <class T>
T median(std::vector<T> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

std::string cpu_text(const std::map<std::string, double>& parts) {
  std::string text;
  char item[64];
  for (const char* part : PARTS) {
    auto found = parts.find(part);
    std::snprintf(item, sizeof item, "%s%s %.2f s", text.empty() ? "" : ", ", part,
                  found == parts.end() ? 0.0 : found->second);
    text += item;
  }
  return text;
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
  std::printf("startup: program %s\nstartup: engine %s\n", (build_dir() / "sorvanel").c_str(),
              engine.empty() ? "as the program finds it" : engine.c_str());
  std::vector<long> in_program, spawned, alone, later, shell;
  std::map<std::string, std::vector<double>> cpu;
  int failed = 0;
  for (int round = 1; round <= ROUNDS; ++round) {
    // Which of the two starts first alternates, so neither always meets the warmer machine.
    long alone_ms = round % 2 ? engine_alone(engine) : -1;
    ProgramStart program = program_start(display, engine);
    if (round % 2 == 0) alone_ms = engine_alone(engine);
    if (program.engine_ms < 0 || program.shell_ms < 0 || alone_ms < 0) {
      // Told and left out of the medians: one such round says nothing about the others.
      std::printf("startup: round %d: failed (engine in the program %ld ms, alone %ld ms, shell %ld ms; the program's "
                  "standard error closed at %ld ms, exit code %d); the program wrote:\n%s\n",
                  round, program.engine_ms, alone_ms, program.shell_ms, program.ended_ms, program.exit_code,
                  program.log.c_str());
      ++failed;
      continue;
    }
    std::printf("startup: round %d: engine answered %ld ms after the program's start (started at %ld ms), "
                "%ld ms after its own start alone (%+ld ms); shell shown at %ld ms; CPU by then: %s\n",
                round, program.engine_ms, program.spawned_ms, alone_ms, program.engine_ms - alone_ms, program.shell_ms,
                cpu_text(program.cpu_at_engine).c_str());
    std::fflush(stdout);
    in_program.push_back(program.engine_ms);
    spawned.push_back(program.spawned_ms);
    alone.push_back(alone_ms);
    later.push_back(program.engine_ms - alone_ms);
    shell.push_back(program.shell_ms);
    for (const char* part : PARTS) cpu[part].push_back(program.cpu_at_engine[part]);
  }
  if (in_program.empty()) return 1;
  std::map<std::string, double> cpu_median;
  for (const auto& [part, values] : cpu) cpu_median[part] = median(values);
  std::printf("startup: median of %zu rounds (%d failed): engine answered %ld ms in the program (started at %ld ms), %ld ms alone, "
              "%+ld ms later (median of the rounds' differences); shell shown at %ld ms; CPU before the engine "
              "answered: %s\n",
              in_program.size(), failed, median(in_program), median(spawned), median(alone), median(later), median(shell),
              cpu_text(cpu_median).c_str());
  std::printf("startup: splash page waiting for an engine that cannot start: web view %.2f CPU-s per s\n",
              splash_waiting(display));
  return 0;
}
