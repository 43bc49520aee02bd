// A development server that prints its address and then output without line feeds: how fast
// the output watcher takes it, what that costs in CPU, and how much memory it holds meanwhile.
//
//   bench_dev_server_output [seconds=10] [MiB at most=1024]
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>

#include "platform/files.h"
#include "publish/dev_servers.h"
#include "process_status.h"

namespace {

using Clock = std::chrono::steady_clock;

double cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

}  // namespace

int main(int argc, char** argv) {
  double budget = argc > 1 ? std::atof(argv[1]) : 10;
  long most_mib = argc > 2 ? std::atol(argv[2]) : 1024;
  int fds[2];
  if (::pipe(fds) != 0) return 1;
  std::ofstream("/proc/self/clear_refs") << "5";  // peak memory counts from here
  long rest_kib = status_kib("VmRSS:");

  std::atomic<long> written_mib = 0;
  auto started = Clock::now();
  std::thread server([&] {
    platform::write_all(fds[1], "  Local:   http://localhost:5173/\n");
    std::string noise(1 << 20, 'x');
    auto deadline = started + std::chrono::duration<double>(budget);
    while (written_mib < most_mib && Clock::now() < deadline && platform::write_all(fds[1], noise)) ++written_mib;
    ::close(fds[1]);
  });
  double cpu_before = cpu_seconds();
  auto channel = std::make_shared<publish::UrlChannel>();
  publish::dev_url_watcher(fds[0], channel);  // returns once the output has ended and been read
  double wall = std::chrono::duration<double>(Clock::now() - started).count();
  double cpu = cpu_seconds() - cpu_before;
  server.join();

  auto url = channel->receive_for(std::chrono::milliseconds(0));
  std::printf("address %s; %ld MiB without a line feed read in %.2f s (%.0f MiB/s), %.2f CPU-s; "
              "memory at rest %.1f MiB, peak %.1f MiB\n",
              url ? url->c_str() : "not found", written_mib.load(), wall, double(written_mib) / wall, cpu,
              double(rest_kib) / 1024, double(status_kib("VmHWM:")) / 1024);
  return 0;
}
