// Printed output of a notebook cell: the time from posting a cell that prints N short lines to
// the kernel's answer, through the real kernel script over HTTP, against the time the same
// printing takes into Python's own StringIO inside a cell. Collection must stay linear: the
// time per line should not grow with N. The largest run passes the per-cell output limit and
// shows that the kernel stays quick when it drops output.
#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "lib/engine.h"
#include "lib/locations.h"
#include "platform/known_dirs.h"
#include "platform/process.h"
#include "platform/random.h"
#include "support/loopback_ports.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int LINE_COUNTS[] = {80'000, 160'000, 1'600'000};

// POSTs a cell to /api/run and gives the answer's body; empty on failure.
std::string run_cell(uint16_t port, const std::string& token, const std::string& code) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return close(fd), "";
  std::string body = nlohmann::json{{"code", code}}.dump();
  std::string request = "POST /api/run HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                        "Content-Type: application/json\r\nX-Notebook-Token: " + token +
                        "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  if (write(fd, request.data(), request.size()) != ssize_t(request.size())) return close(fd), "";
  std::string answer = platform::read_all_and_close(fd);
  auto start = answer.find("\r\n\r\n");
  return start == std::string::npos ? "" : answer.substr(start + 4);
}

std::string printing_cell(int lines) {
  return "for i in range(" + std::to_string(lines) + "):\n    print(f'line {i:06d}')";
}

// The same printing into a StringIO, timed by Python inside the cell: its value is the seconds.
std::string baseline_cell(int lines) {
  return "import io, time\nstarted = time.perf_counter()\nbuffer = io.StringIO()\nfor i in range(" +
         std::to_string(lines) + "):\n    print(f'line {i:06d}', file=buffer)\ntime.perf_counter() - started";
}

}  // namespace

int main() {
  uint16_t port = test_support::free_port();
  std::string token = platform::random_hex(32);
  char pattern[] = "/tmp/sorvanel-bench-notebook-XXXXXX";
  fs::path home = mkdtemp(pattern);
  fs::path script = platform::real_path(lib::resource_directory() / "notebook-kernel" / "kernel.py");
  platform::Command kernel{.program = "/usr/bin/python3", .args = {script.string()}};
  kernel.env = {{"HOME", home.string()}, {"SV_NB_PORT", std::to_string(port)}, {"SV_NB_TOKEN", token}};
  kernel.out = platform::Stream::discard;
  kernel.err = platform::Stream::discard;
  kernel.own_process_group = true;
  auto child = platform::spawn(kernel);
  if (!child || !wait_for_port("127.0.0.1", port, 100)) {
    std::fprintf(stderr, "the kernel did not start\n");
    return 1;
  }
  int status = 0;
  std::printf("%10s %12s %12s %14s %12s\n", "lines", "kernel s", "us/line", "kept chars", "StringIO s");
  for (int lines : LINE_COUNTS) {
    auto started = Clock::now();
    std::string answer = run_cell(port, token, printing_cell(lines));
    double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    auto outputs = nlohmann::json::parse(answer, nullptr, false)["outputs"];
    size_t kept = 0;
    for (const auto& output : outputs) kept += output.value("text", std::string()).size();
    auto baseline = nlohmann::json::parse(run_cell(port, token, baseline_cell(lines)), nullptr, false);
    std::string stringio = baseline["outputs"][0]["data"]["text/plain"].get<std::string>();
    std::printf("%10d %12.3f %12.3f %14zu %12.12s\n", lines, seconds, seconds * 1e6 / lines, kept, stringio.c_str());
    if (outputs.empty()) status = 1;
  }
  kill_child_group(*child);
  fs::remove_all(home);
  return status;
}
