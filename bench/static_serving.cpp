// Static-file GET throughput and latency of the control server on loopback, beside nginx serving
// the same files, both loaded by wrk with the same keep-alive connections: a 30 KB page (goal: at
// least 0.9x nginx's requests per second, p99 at most 2x) and a 5 MB file (goal: parity). nginx
// runs a worker per core the bench may use: pin it (taskset -c 0,1) to compare on two cores.
//
//   bench_static_serving [connections=64] [seconds=5] [rounds=3]
//
// The two servers take turns, round after round, and each figure is the median of the rounds,
// so that a moment of load from elsewhere on the machine does not decide the comparison.
//
// nginx and wrk come from Debian (scripts/packages/bench.txt). Everything listens on 127.0.0.1.
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sched.h>
#include <regex>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "platform/http/http_server.h"
#include "platform/process.h"
#include "publish/router.h"
#include "publish/state.h"
#include "support/loopback_ports.h"

namespace fs = std::filesystem;

namespace {

struct Figures {
  double requests_per_second = 0;
  double p50_us = 0;
  double p99_us = 0;
  long errors = 0;
};

void write_file(const fs::path& path, size_t size) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  std::string line(63, 'x');
  line.push_back('\n');
  for (size_t written = 0; written < size; written += line.size()) out << line;
}

// wrk's latency figures ("1.23ms", "456.00us", "1.10s") in microseconds.
double micros(const std::string& value, const std::string& unit) {
  double number = std::stod(value);
  if (unit == "ms") return number * 1e3;
  if (unit == "s") return number * 1e6;
  return number;
}

std::optional<Figures> run_wrk(int port, const std::string& path, int connections, int seconds) {
  platform::Command wrk{.program = "wrk",
                        .args = {"-t4", "-c" + std::to_string(connections), "-d" + std::to_string(seconds) + "s",
                                 "--latency", "http://127.0.0.1:" + std::to_string(port) + path}};
  auto finished = platform::run(wrk);
  if (!finished || !finished->ok()) {
    std::fprintf(stderr, "wrk failed: %s\n", finished ? finished->err.c_str() : finished.error().c_str());
    return std::nullopt;
  }
  const std::string& out = finished->out;
  Figures figures;
  std::smatch match;
  if (std::regex_search(out, match, std::regex(R"(Requests/sec:\s+([0-9.]+))"))) {
    figures.requests_per_second = std::stod(match[1]);
  }
  if (std::regex_search(out, match, std::regex(R"(\n\s+50%\s+([0-9.]+)(us|ms|s))"))) {
    figures.p50_us = micros(match[1], match[2]);
  }
  if (std::regex_search(out, match, std::regex(R"(\n\s+99%\s+([0-9.]+)(us|ms|s))"))) {
    figures.p99_us = micros(match[1], match[2]);
  }
  if (std::regex_search(out, match, std::regex(R"(Non-2xx or 3xx responses:\s+(\d+))"))) {
    figures.errors += std::stol(match[1]);
  }
  if (std::regex_search(out, match, std::regex(R"(Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+))"))) {
    for (int i = 1; i <= 4; ++i) figures.errors += std::stol(match[i]);
  }
  return figures;
}

// Each figure's median over the rounds.
Figures median(std::vector<Figures> rounds) {
  auto middle = [&](auto member) {
    std::vector<double> values;
    for (const auto& round : rounds) values.push_back(static_cast<double>(round.*member));
    std::ranges::sort(values);
    return values[values.size() / 2];
  };
  return {middle(&Figures::requests_per_second), middle(&Figures::p50_us), middle(&Figures::p99_us),
          static_cast<long>(middle(&Figures::errors))};
}

void report(const char* name, const Figures& f) {
  std::printf("  %-9s %9.0f req/s  p50 %8.0f us  p99 %8.0f us  errors %ld\n", name, f.requests_per_second, f.p50_us,
              f.p99_us, f.errors);
}

// The cores this process may run on (taskset's mask), which its children inherit.
int usable_cores() {
  cpu_set_t cores;
  CPU_ZERO(&cores);
  return sched_getaffinity(0, sizeof cores, &cores) == 0 ? CPU_COUNT(&cores) : 1;
}

std::string nginx_config(const fs::path& root, const fs::path& projects, int port) {
  std::string temp = (root / "nginx").string();
  return "worker_processes " + std::to_string(usable_cores()) + ";\n"
         "pid " + temp + "/nginx.pid;\n"
         "error_log " + temp + "/error.log;\n"
         "events { worker_connections 1024; }\n"
         "http {\n"
         "  access_log off;\n"
         "  sendfile on;\n"
         "  tcp_nopush on;\n"
         "  keepalive_requests 1000000;\n"
         "  client_body_temp_path " + temp + "/body;\n"
         "  proxy_temp_path " + temp + "/proxy;\n"
         "  fastcgi_temp_path " + temp + "/fastcgi;\n"
         "  uwsgi_temp_path " + temp + "/uwsgi;\n"
         "  scgi_temp_path " + temp + "/scgi;\n"
         "  server {\n"
         "    listen 127.0.0.1:" + std::to_string(port) + ";\n"
         "    root " + projects.string() + ";\n"
         "  }\n"
         "}\n";
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  int connections = argc > 1 ? std::atoi(argv[1]) : 64;
  int seconds = argc > 2 ? std::atoi(argv[2]) : 5;
  int rounds = argc > 3 ? std::max(1, std::atoi(argv[3])) : 3;
  for (const char* tool : {"nginx", "wrk"}) {
    if (auto why = platform::unstartable(tool)) {
      std::fprintf(stderr, "bench_static_serving needs %s (scripts/packages/bench.txt): %s\n", tool, why->c_str());
      return 1;
    }
  }

  char pattern[] = "/tmp/sorvanel-bench-XXXXXX";
  fs::path root = mkdtemp(pattern);
  // nginx's workers may run as another user: they must be able to read the files.
  fs::permissions(root, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec);
  fs::path data = root / "data";
  fs::path projects = data / "projects";
  write_file(projects / "site/page.html", 30 * 1024);
  write_file(projects / "site/big.bin", 5 * 1024 * 1024);
  publish::DATA_DIR.set(data);
  publish::SHELL_DIR.set(root / "shell");

  auto server = platform::http::Server::create("127.0.0.1", 0);
  if (!server) {
    std::fprintf(stderr, "%s\n", server.error().c_str());
    return 1;
  }
  std::thread serving([&] {
    (*server)->serve([&](const platform::http::Request& request) { return publish::handle(request, data / "published"); });
  });

  fs::create_directories(root / "nginx");
  uint16_t nginx_port = test_support::free_port();
  {
    std::ofstream config(root / "nginx/nginx.conf");
    config << nginx_config(root, projects, nginx_port);
  }
  platform::Command nginx_command{
      .program = "nginx",
      .args = {"-p", (root / "nginx").string(), "-e", (root / "nginx/error.log").string(), "-c",
               (root / "nginx/nginx.conf").string(), "-g", "daemon off; master_process on;"},
      .out = platform::Stream::discard,
      .err = platform::Stream::inherit,
      .own_process_group = true};
  auto nginx = platform::spawn(nginx_command);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (nginx && !test_support::port_answers(nginx_port) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  int status = 0;
  if (!nginx || !test_support::port_answers(nginx_port)) {
    std::fprintf(stderr, "nginx did not start (see %s)\n", (root / "nginx/error.log").c_str());
    status = 1;
  } else {
    std::printf("static GET on loopback, wrk with %d keep-alive connections, median of %d rounds of %d s, %d cores\n",
                connections, rounds, seconds, usable_cores());
    struct Case {
      const char* what;
      const char* file;
      double goal_ratio;  // requests per second against nginx's, at least
    } cases[] = {{"30 KB page", "/site/page.html", 0.9}, {"5 MB file", "/site/big.bin", 1.0}};
    for (const auto& c : cases) {
      std::vector<Figures> ours, theirs;
      for (int round = 0; round < rounds && status == 0; ++round) {
        auto mine = run_wrk((*server)->port(), std::string("/preview") + c.file, connections, seconds);
        auto reference = run_wrk(nginx_port, c.file, connections, seconds);
        if (!mine || !reference) status = 1;
        if (mine) ours.push_back(*mine);
        if (reference) theirs.push_back(*reference);
      }
      if (status != 0) break;
      Figures mine = median(ours), reference = median(theirs);
      std::printf("%s\n", c.what);
      report("sorvanel", mine);
      report("nginx", reference);
      std::printf("  ratio     %.2fx req/s (goal %.1fx), p99 %.2fx (goal at most 2x), p50 %.2fx\n",
                  mine.requests_per_second / reference.requests_per_second, c.goal_ratio,
                  mine.p99_us / reference.p99_us, mine.p50_us / reference.p50_us);
    }
  }
  if (nginx) {
    ::kill(-nginx->pid, SIGKILL);
    platform::wait_child(nginx->pid);
  }
  (*server)->stop();
  serving.join();
  fs::remove_all(root);
  return status;
}
