// Static-file GET throughput and latency of the control server on loopback, with many
// concurrent keep-alive connections, beside Python's threading HTTP server serving the same
// folder with the same client.
//
//   bench_static_serving [connections=64] [seconds=5]
#include <algorithm>
#include <arpa/inet.h>
#include <csignal>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "platform/http_server.h"
#include "platform/process.h"
#include "publish/router.h"
#include "publish/state.h"

namespace fs = std::filesystem;
using clock_type = std::chrono::steady_clock;

namespace {

int connect_to(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
  timeval connect_timeout{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &connect_timeout, sizeof connect_timeout);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  int yes = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
  timeval timeout{5, 0};  // a server that stops answering counts as a failure, not a hang
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  return fd;
}

// One GET on a keep-alive connection; false when it failed. `closing` tells that the server
// closes the connection after this answer.
bool get(int fd, const std::string& path, std::string& buffer, bool& closing) {
  std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) return false;
  buffer.clear();
  char chunk[65536];
  size_t head_end = std::string::npos, need = 0;
  while (true) {
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buffer.append(chunk, static_cast<size_t>(n));
    if (head_end == std::string::npos) {
      head_end = buffer.find("\r\n\r\n");
      if (head_end == std::string::npos) continue;
      auto at = buffer.find("Content-Length: ");
      if (at == std::string::npos) at = buffer.find("content-length: ");
      if (at == std::string::npos || at > head_end) return false;
      need = head_end + 4 + std::stoul(buffer.substr(at + 16));
    }
    if (buffer.size() >= need) {
      closing = buffer.substr(0, head_end).find("Connection: close") != std::string::npos;
      return buffer.compare(9, 3, "200") == 0;
    }
  }
}

struct Result {
  size_t requests = 0;
  size_t failures = 0;
  double seconds = 0;
  std::vector<double> latencies_us;
};

Result load(int port, const std::vector<std::string>& paths, int connections, double seconds) {
  std::atomic<bool> stop{false};
  std::vector<Result> parts(static_cast<size_t>(connections));
  std::vector<std::thread> threads;
  auto start = clock_type::now();
  for (int c = 0; c < connections; ++c) {
    threads.emplace_back([&, c] {
      Result& mine = parts[static_cast<size_t>(c)];
      std::string buffer;
      int fd = connect_to(port);
      for (size_t i = static_cast<size_t>(c); !stop.load(std::memory_order_relaxed); ++i) {
        if (fd < 0) fd = connect_to(port);
        auto before = clock_type::now();
        bool closing = false;
        bool ok = fd >= 0 && get(fd, paths[i % paths.size()], buffer, closing);
        auto took = std::chrono::duration<double, std::micro>(clock_type::now() - before).count();
        if (ok) {
          ++mine.requests;
          mine.latencies_us.push_back(took);
          if (closing) {  // the server ends keep-alive after so many requests
            ::close(fd);
            fd = -1;
          }
        } else {
          ++mine.failures;
          if (fd >= 0) ::close(fd);
          fd = -1;
        }
      }
      if (fd >= 0) ::close(fd);
    });
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (auto& t : threads) t.join();
  Result total;
  total.seconds = std::chrono::duration<double>(clock_type::now() - start).count();
  for (auto& part : parts) {
    total.requests += part.requests;
    total.failures += part.failures;
    total.latencies_us.insert(total.latencies_us.end(), part.latencies_us.begin(), part.latencies_us.end());
  }
  std::sort(total.latencies_us.begin(), total.latencies_us.end());
  return total;
}

void report(const char* name, const Result& r) {
  auto pct = [&](double p) {
    if (r.latencies_us.empty()) return 0.0;
    return r.latencies_us[std::min(r.latencies_us.size() - 1, static_cast<size_t>(p * static_cast<double>(r.latencies_us.size())))];
  };
  std::printf("%-22s %9.0f req/s  p50 %7.0f us  p99 %8.0f us  max %8.0f us  (%zu ok, %zu failed)\n", name,
              static_cast<double>(r.requests) / r.seconds, pct(0.50), pct(0.99),
              r.latencies_us.empty() ? 0.0 : r.latencies_us.back(), r.requests, r.failures);
}

void write_file(const fs::path& path, size_t size) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  std::string line(63, 'x');
  line.push_back('\n');
  for (size_t written = 0; written < size; written += line.size()) out << line;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  int connections = argc > 1 ? std::atoi(argv[1]) : 64;
  double seconds = argc > 2 ? std::atof(argv[2]) : 5;

  char pattern[] = "/tmp/sorvanel-bench-XXXXXX";
  fs::path root = mkdtemp(pattern);
  fs::path data = root / "data";
  write_file(data / "projects/site/index.html", 16 * 1024);
  write_file(data / "projects/site/app.js", 256 * 1024);
  write_file(data / "projects/site/style.css", 4 * 1024);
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
  std::this_thread::sleep_for(std::chrono::milliseconds(200));

  std::printf("static GET, %d keep-alive connections, %.0f s per server, files of 16 KiB, 256 KiB and 4 KiB\n",
              connections, seconds);
  report("sorvanel", load((*server)->port(), {"/preview/site/", "/preview/site/app.js", "/preview/site/style.css"},
                          connections, seconds));
  (*server)->stop();
  serving.join();

  // The reference: Python's threading HTTP server on the same files, the same client.
  platform::Command python{.program = "python3",
                           .args = {"-c",
                                    "import http.server,sys,functools\n"
                                    "http.server.SimpleHTTPRequestHandler.protocol_version='HTTP/1.1'\n"
                                    "h=functools.partial(http.server.SimpleHTTPRequestHandler,directory=sys.argv[1])\n"
                                    "http.server.ThreadingHTTPServer.request_queue_size=1024\n"
                                    "s=http.server.ThreadingHTTPServer(('127.0.0.1',0),h)\n"
                                    "print(s.server_address[1],flush=True)\n"
                                    "s.serve_forever()\n",
                                    (data / "projects").string()}};
  python.err = platform::Stream::discard;
  auto child = platform::spawn(python);
  if (child) {
    std::string line;  // the port the reference server listens on
    for (char c; ::read(child->out, &c, 1) == 1 && c != '\n';) line.push_back(c);
    int reference_port = line.empty() ? 0 : std::stoi(line);
    report("python http.server", load(reference_port, {"/site/index.html", "/site/app.js", "/site/style.css"},
                                      connections, seconds));
    ::kill(child->pid, SIGKILL);
    platform::wait_child(child->pid);
  }
  fs::remove_all(root);
  return 0;
}
