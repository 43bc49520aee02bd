// The control server under the floods a network neighbour or a local process can send: for each
// attack, the server's peak memory and threads, and how long the shell's own request (GET / from
// loopback, goal: 99 % within 2 s) takes while it lasts.
//
// The bench runs in a network namespace of its own (it needs root for that): the real control
// server listens there on 0.0.0.0:4272, and attacks that a neighbour on the local network
// would send come from private addresses given to the namespace's loopback device, so the
// server sees them as peers that are not on loopback. The server runs in a child process with
// the 1024-descriptor limit of a desktop session, so its memory is measured alone.
//
//   bench_http_flood [seconds per attack=10] [only the attacks whose names hold this text]
//                    [process limit: the server runs as user nobody under RLIMIT_NPROC=this]
//
// Under a process limit the server's process also makes a thread every 5 ms, as GLib and WebKit
// do in the program, and ends (status 7) when it cannot: it must stay alive through the floods.
#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <system_error>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>
#include <zlib.h>

#include "platform/app_handle.h"
#include "platform/process.h"
#include "publish/server.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int PORT = 4272;
// Neighbours on the "local network": addresses of the namespace's own loopback device.
const std::vector<std::string> NEIGHBOURS = {"10.77.0.2", "10.77.0.3", "10.77.0.4", "10.77.0.5",
                                             "10.77.0.6", "10.77.0.7", "10.77.0.8", "10.77.0.9"};

bool run(std::vector<std::string> args) {
  platform::Command command{.program = args[0], .args = {args.begin() + 1, args.end()}};
  auto result = platform::run(command);
  return result && result->exit_code == 0;
}

bool own_network() {
  if (unshare(CLONE_NEWNET) != 0) return false;
  if (!run({"ip", "link", "set", "lo", "up"})) return false;
  for (const auto& address : NEIGHBOURS) {
    if (!run({"ip", "addr", "add", address + "/32", "dev", "lo"})) return false;
  }
  return true;
}

// A non-blocking connection from `from` (none: the kernel's choice) to `to`:PORT; -1 when
// it could not even start.
int open_connection(const std::string& to, const std::string& from = "", bool blocking = true) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (blocking ? 0 : SOCK_NONBLOCK), 0);
  if (fd < 0) return -1;
  if (!from.empty()) {
    sockaddr_in source{};
    source.sin_family = AF_INET;
    inet_pton(AF_INET, from.c_str(), &source.sin_addr);
    ::bind(fd, reinterpret_cast<sockaddr*>(&source), sizeof source);
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(PORT);
  inet_pton(AF_INET, to.c_str(), &address.sin_addr);
  if (blocking) {
    timeval timeout{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  }
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 && errno != EINPROGRESS) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// The status of the answer on the connection, 0 when none came.
int read_status(int fd) {
  std::string text;
  char chunk[4096];
  while (text.find("\r\n") == std::string::npos) {
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return 0;
    text.append(chunk, static_cast<size_t>(n));
  }
  return text.size() > 12 ? std::atoi(text.c_str() + 9) : 0;
}

long rss_kib(pid_t pid, const char* field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(field)) return std::atol(line.c_str() + std::strlen(field));
  }
  return 0;
}

long worst_peak_kib = 0;  // the highest peak of all attacks so far

// Watches the server while an attack runs: its peak memory (the kernel's high-water mark, reset
// when the watch begins, and its memory every 50 ms), and a shell request (GET / on a new
// connection from loopback, as the window makes it) every 200 ms.
class Watch {
 public:
  explicit Watch(pid_t server) : server_(server) {
    std::ofstream("/proc/" + std::to_string(server_) + "/clear_refs") << "5";
    memory_ = std::thread([this] {
      while (!done_) {
        peak_ = std::max(peak_.load(), rss_kib(server_, "VmRSS:"));
        threads_ = std::max(threads_.load(), rss_kib(server_, "Threads:"));
        std::this_thread::sleep_for(50ms);
      }
    });
    shell_ = std::thread([this] {
      while (!done_) {
        auto started = Clock::now();
        int fd = open_connection("127.0.0.1");
        bool ok = fd >= 0 && send_all(fd, "GET / HTTP/1.1\r\nHost: 127.0.0.1:4272\r\nConnection: close\r\n\r\n") &&
                  read_status(fd) == 200;
        if (fd >= 0) ::close(fd);
        double ms = std::chrono::duration<double, std::milli>(Clock::now() - started).count();
        {
          std::lock_guard lock(mutex_);
          (ok ? latencies_ : failures_).push_back(ms);
        }
        std::this_thread::sleep_for(100ms);
      }
    });
  }

  void report(const char* attack, const std::string& outcome) {
    done_ = true;
    memory_.join();
    shell_.join();
    peak_ = std::max(peak_.load(), rss_kib(server_, "VmHWM:"));
    worst_peak_kib = std::max(worst_peak_kib, peak_.load());
    std::sort(latencies_.begin(), latencies_.end());
    auto at = [&](double q) { return latencies_.empty() ? 0.0 : latencies_[size_t(q * double(latencies_.size() - 1))]; };
    size_t prompt = size_t(std::ranges::count_if(latencies_, [](double ms) { return ms <= 2000; }));
    size_t asked = latencies_.size() + failures_.size();
    std::printf("%-38s peak RSS %6.1f MiB, %3ld threads | GET / %3zu ok, %zu failed, %5.1f %% within 2 s, median %7.2f ms, "
                "max %8.2f ms | %s\n",
                attack, double(peak_) / 1024, threads_.load(), latencies_.size(), failures_.size(),
                asked ? 100.0 * double(prompt) / double(asked) : 0.0, at(0.5), at(1.0), outcome.c_str());
  }

 private:
  pid_t server_;
  std::atomic<bool> done_ = false;
  std::atomic<long> peak_ = 0;
  std::atomic<long> threads_ = 0;
  std::mutex mutex_;
  std::vector<double> latencies_, failures_;
  std::thread memory_, shell_;
};

// A gzip stream of many members, each 64 MiB of zeros: about 4 MB that would inflate to 4 GB.
std::string gzip_bomb(size_t size) {
  std::string zeros(64 << 20, '\0');
  z_stream z{};
  deflateInit2(&z, 9, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY);
  std::string member(deflateBound(&z, zeros.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(zeros.data());
  z.avail_in = static_cast<uInt>(zeros.size());
  z.next_out = reinterpret_cast<Bytef*>(member.data());
  z.avail_out = static_cast<uInt>(member.size());
  deflate(&z, Z_FINISH);
  member.resize(z.total_out);
  deflateEnd(&z);
  std::string bomb;
  while (bomb.size() + member.size() <= size) bomb += member;
  return bomb;
}

// Sends the request; gives the status of the answer (0 when the server closed without one).
int post(const std::string& from, const std::string& to, const std::string& head, std::string_view body) {
  int fd = open_connection(to, from);
  if (fd < 0) return 0;
  send_all(fd, head);
  send_all(fd, body);  // the server may stop taking it part way
  int status = read_status(fd);
  ::close(fd);
  return status;
}

void gzip_attack(pid_t server) {
  Watch watch(server);
  std::string bomb = gzip_bomb(4'000'000);
  std::string head = "POST /api/clientlog HTTP/1.1\r\nHost: 127.0.0.1:4272\r\nContent-Type: application/json\r\n"
                     "Content-Encoding: gzip\r\nContent-Length: " + std::to_string(bomb.size()) + "\r\n\r\n";
  int neighbour = post(NEIGHBOURS[0], NEIGHBOURS[0], head, bomb);
  int local = post("127.0.0.1", "127.0.0.1", head, bomb);
  // Within the build route's limit the body is taken as the bytes it is: not JSON, nothing made.
  std::string to_make = "POST /api/make HTTP/1.1\r\nHost: 127.0.0.1:4272\r\nContent-Encoding: gzip\r\n"
                        "Content-Length: " + std::to_string(bomb.size()) + "\r\n\r\n";
  int make = post("127.0.0.1", "127.0.0.1", to_make, bomb);
  std::this_thread::sleep_for(2s);
  watch.report("4 MB gzip body", "neighbour " + std::to_string(neighbour) + ", loopback " + std::to_string(local) +
                                      ", loopback to /api/make " + std::to_string(make));
}

void header_attack(pid_t server, Clock::duration budget) {
  Watch watch(server);
  std::atomic<long> sent = 0, refused = 0;
  std::vector<std::thread> attackers;
  for (int i = 0; i < 4; ++i) {
    attackers.emplace_back([&, i] {
      std::string block;
      while (block.size() < 60000) block += "X: y\r\n";
      auto deadline = Clock::now() + budget;
      long headers_left = 2'500'000;  // 10 M short headers on 4 connections
      while (headers_left > 0 && Clock::now() < deadline) {
        int fd = open_connection(NEIGHBOURS[size_t(i)], NEIGHBOURS[size_t(i)]);
        if (fd < 0) break;
        send_all(fd, "GET / HTTP/1.1\r\nHost: 127.0.0.1:4272\r\n");
        while (headers_left > 0 && send_all(fd, block)) {
          headers_left -= 10000;
          sent += 10000;
        }
        if (read_status(fd) == 431) ++refused;
        ::close(fd);
      }
    });
  }
  for (auto& attacker : attackers) attacker.join();
  watch.report("10 M short headers, 4 connections",
               std::to_string(sent) + " headers sent, " + std::to_string(refused) + " heads refused with 431");
}

// Many connections from `sources` (the neighbours, or loopback), each sending a header line every
// `gap` (never finishing its head) or nothing at all; closed ones are reopened.
void connection_attack(pid_t server, const char* name, int count, Clock::duration gap, Clock::duration budget,
                       const std::vector<std::string>& sources = NEIGHBOURS, Clock::duration reopen = 1s) {
  Watch watch(server);
  std::vector<int> fds(size_t(count), -1);
  long opened = 0, cut = 0;
  auto deadline = Clock::now() + budget;
  auto next_line = Clock::now();
  auto next_round = Clock::now();
  while (Clock::now() < deadline) {
    if (Clock::now() >= next_round) {  // every `reopen`, reopen what the server has closed
      next_round = Clock::now() + reopen;
      for (size_t i = 0; i < fds.size(); ++i) {
        if (fds[i] >= 0) continue;
        fds[i] = open_connection(sources[i % sources.size()], sources[i % sources.size()], false);
        if (fds[i] >= 0) ++opened;
      }
    }
    if (gap > 0s && Clock::now() >= next_line) {
      next_line = Clock::now() + gap;
      for (auto& fd : fds) {
        if (fd >= 0 && ::send(fd, "GET / HTTP/1.1\r\nX: y\r\n", 22, MSG_NOSIGNAL | MSG_DONTWAIT) < 0 && errno != EAGAIN) {
          ::close(fd);
          fd = -1;
          ++cut;
        }
      }
    }
    // Connections the server has closed: see the end, reopen on the next round.
    for (auto& fd : fds) {
      if (fd < 0) continue;
      pollfd p{fd, POLLIN, 0};
      char dropped[512];
      if (::poll(&p, 1, 0) > 0 && ::recv(fd, dropped, sizeof dropped, MSG_DONTWAIT) <= 0) {
        ::close(fd);
        fd = -1;
        ++cut;
      }
    }
    std::this_thread::sleep_for(std::min<Clock::duration>(100ms, reopen));
  }
  for (int fd : fds) {
    if (fd >= 0) ::close(fd);
  }
  watch.report(name, std::to_string(opened) + " connections opened, " + std::to_string(cut) + " closed by the server");
}

void big_body_attack(pid_t server, const char* name, const std::string& target, bool chunked, Clock::duration budget) {
  Watch watch(server);
  int fd = open_connection("127.0.0.1", "127.0.0.1");
  std::string head = "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1:4272\r\n" +
                     (chunked ? "Transfer-Encoding: chunked\r\n" : "Content-Length: 1000000000\r\n") + "\r\n";
  send_all(fd, head);
  std::string piece(1 << 20, 'x');
  if (chunked) piece = "100000\r\n" + piece + "\r\n";
  long sent = 0;
  auto deadline = Clock::now() + budget;
  while (sent < 1000 && Clock::now() < deadline && send_all(fd, piece)) ++sent;
  int status = read_status(fd);
  ::close(fd);
  watch.report(name, std::to_string(sent) + " MiB taken before the answer " + std::to_string(status));
}

// A chunked body to /api/clientlog whose framing never ends: one chunk extension, or one
// trailer field after another, up to `size` bytes or until the server stops taking them.
void framing_attack(pid_t server, const char* name, bool trailers, size_t size, Clock::duration budget) {
  Watch watch(server);
  int fd = open_connection("127.0.0.1", "127.0.0.1");
  send_all(fd, "POST /api/clientlog HTTP/1.1\r\nHost: 127.0.0.1:4272\r\nTransfer-Encoding: chunked\r\n\r\n");
  send_all(fd, trailers ? "2\r\n{}\r\n0\r\n" : "2;e=");
  std::string piece;
  while (piece.size() < (1 << 20)) piece += trailers ? "X-Trailer: " + std::string(50, 't') + "\r\n" : std::string(64, 'e');
  size_t sent = 0;
  auto deadline = Clock::now() + budget;
  while (sent < size && Clock::now() < deadline && send_all(fd, piece)) sent += piece.size();
  int status = read_status(fd);
  ::close(fd);
  std::this_thread::sleep_for(1s);  // what the server still holds after its answer shows too
  watch.report(name, std::to_string(sent >> 20) + " MiB taken before the answer " + std::to_string(status));
}

void slow_reader_attack(pid_t server, Clock::duration budget) {
  Watch watch(server);
  std::vector<int> fds;
  for (int i = 0; i < 50; ++i) {
    const auto& from = NEIGHBOURS[size_t(i) % NEIGHBOURS.size()];
    int fd = open_connection(from, from);
    if (fd < 0) continue;
    int small = 4096;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    send_all(fd, "GET /p/big/file.bin HTTP/1.1\r\nHost: " + from + ":4272\r\n\r\n");
    fds.push_back(fd);
  }
  long taken = 0;
  auto deadline = Clock::now() + budget;
  while (Clock::now() < deadline) {
    for (int fd : fds) {
      char chunk[1024];
      ssize_t n = ::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
      if (n > 0) taken += n;
    }
    std::this_thread::sleep_for(1s);
  }
  for (int fd : fds) ::close(fd);
  watch.report("50 slow readers of a 100 MB file",
               std::to_string(fds.size()) + " readers took " + std::to_string(taken / 1024) + " KiB each second or so");
}

// Four loops calling routes (the shell and a published file) while the attacks run.
class Routes {
 public:
  Routes() {
    for (int i = 0; i < 4; ++i) {
      loops_.emplace_back([this, i] {
        std::string request = std::string("GET ") + (i % 2 ? "/p/big/small.html" : "/") +
                              " HTTP/1.1\r\nHost: 127.0.0.1:4272\r\nConnection: close\r\n\r\n";
        while (!done_) {
          int fd = open_connection("127.0.0.1");
          bool ok = fd >= 0 && send_all(fd, request) && read_status(fd) == 200;
          if (fd >= 0) ::close(fd);
          ++(ok ? answered_ : failed_);
        }
      });
    }
  }
  ~Routes() {
    done_ = true;
    for (auto& loop : loops_) loop.join();
    std::printf("routes called meanwhile: %ld answered 200, %ld not\n", answered_.load(), failed_.load());
  }

 private:
  std::atomic<bool> done_ = false;
  std::atomic<long> answered_ = 0, failed_ = 0;
  std::vector<std::thread> loops_;
};

void write_file(const fs::path& path, size_t size) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  std::string block(1 << 20, 'p');
  for (size_t done = 0; done < size; done += block.size()) out.write(block.data(), std::streamsize(block.size()));
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  auto budget = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(argc > 1 ? std::atof(argv[1]) : 10));
  std::string only = argc > 2 ? argv[2] : "";  // runs only the attacks whose names hold this text
  long nproc = argc > 3 ? std::atol(argv[3]) : 0;
  auto chosen = [&](const char* name) { return std::string(name).find(only) != std::string::npos; };
  if (!own_network()) {
    std::printf("http_flood: skipped, it needs root to make a network namespace of its own\n");
    return 0;
  }
  char pattern[] = "/tmp/sorvanel-flood-XXXXXX";
  fs::path root = mkdtemp(pattern);
  std::ofstream(root / "index.html") << "<!doctype html><title>shell</title>";
  fs::create_directories(root / "shell");
  fs::rename(root / "index.html", root / "shell/index.html");
  write_file(root / "data/published/big/file.bin", 100 << 20);
  std::ofstream(root / "data/published/big/small.html") << "<!doctype html><title>small</title>";
  const uid_t nobody = 65534;
  if (nproc > 0) {
    fs::permissions(root, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
      if (::chown(entry.path().c_str(), nobody, nobody) != 0) std::perror("chown");
    }
  }

  pid_t server = fork();
  if (server == 0) {
    rlimit desktop{1024, 1024};
    setrlimit(RLIMIT_NOFILE, &desktop);
    if (nproc > 0) {
      rlimit tasks{rlim_t(nproc), rlim_t(nproc)};
      if (setgid(nobody) != 0 || setuid(nobody) != 0 || setrlimit(RLIMIT_NPROC, &tasks) != 0) _exit(3);
      std::thread([] {
        while (true) {
          try {
            std::thread([] {}).join();
          } catch (const std::system_error&) {
            _exit(7);
          }
          std::this_thread::sleep_for(5ms);
        }
      }).detach();
    }
    publish::start(root / "data", root / "shell", platform::AppHandle());
    while (true) pause();
  }
  rlimit many{8192, 8192};
  setrlimit(RLIMIT_NOFILE, &many);
  for (int i = 0; i < 100; ++i) {
    int fd = open_connection("127.0.0.1");
    if (fd >= 0 && send_all(fd, "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n") && read_status(fd) == 200) {
      ::close(fd);
      break;
    }
    if (fd >= 0) ::close(fd);
    std::this_thread::sleep_for(100ms);
  }

  std::printf("control server under attack; %.0f s per attack; the server's RSS at rest: %.1f MiB\n",
              std::chrono::duration<double>(budget).count(), double(rss_kib(server, "VmRSS:")) / 1024);
  {
    Watch quiet(server);
    std::this_thread::sleep_for(2s);
    quiet.report("no attack", "");
  }
  std::optional<Routes> routes;
  if (nproc > 0) {
    std::printf("the server runs as nobody under RLIMIT_NPROC=%ld, four loops call routes meanwhile\n", nproc);
    routes.emplace();
  }
  const std::vector<std::string> loopback = {"127.0.0.1"};
  if (chosen("600 loopback")) connection_attack(server, "600 loopback connections, sustained", 600, 0s, budget, loopback, 10ms);
  if (chosen("2,000 loopback")) connection_attack(server, "2,000 loopback connections, burst", 2000, 0s, budget, loopback, 10ms);
  if (chosen("4 MB gzip body")) gzip_attack(server);
  if (chosen("10 M short headers")) header_attack(server, budget);
  if (chosen("1,100 slow connections")) connection_attack(server, "1,100 slow connections (line / 4 s)", 1100, 4s, budget + 5s);
  if (chosen("2,000 connections")) connection_attack(server, "2,000 connections", 2000, 0s, budget);
  if (chosen("1 GB body, with its length")) big_body_attack(server, "1 GB body, with its length", "/api/clientlog", false, budget);
  if (chosen("1 GB body, chunked")) big_body_attack(server, "1 GB body, chunked, to /api/make", "/api/make", true, budget);
  if (chosen("512 MiB chunk extension")) framing_attack(server, "512 MiB chunk extension", false, size_t{512} << 20, budget);
  if (chosen("450 MiB of trailers")) framing_attack(server, "450 MiB of trailers", true, size_t{450} << 20, budget);
  if (chosen("50 slow readers")) slow_reader_attack(server, budget);
  routes.reset();
  std::printf("server's peak RSS over all attacks: %.1f MiB\n", double(worst_peak_kib) / 1024);
  int status = 0;
  if (waitpid(server, &status, WNOHANG) == server) {
    std::printf("the server process ENDED (status %d)\n", WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status));
    fs::remove_all(root);
    return 1;
  }
  std::printf("the server process is alive\n");

  kill(server, SIGKILL);
  waitpid(server, nullptr, 0);
  fs::remove_all(root);
  return 0;
}
