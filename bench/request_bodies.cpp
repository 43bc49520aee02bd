// Peak memory of the control server while it takes a large /api/make body of small JSON
// numbers ({"docs":[0,1,2,...]}), posted by curl over loopback to the real router.
//
//   bench_request_bodies [MiB of body=60]
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <unistd.h>

#include "platform/http/http_server.h"
#include "platform/process.h"
#include "publish/router.h"
#include "publish/state.h"
#include "process_status.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* TOKEN = "bench-token";

// Writes the body to a file, so the benchmark holds none of it while the server works.
size_t write_numbers_body(const fs::path& file, size_t bytes) {
  // The size stays at or under `bytes` unless `bytes` is below 12, since the shortest body is
  // {"docs":[0]}. For 60 MiB (62914560), 314 chunks of 200000 bytes fit, giving 9 + 62800000 + 3 =
  // 62800012.
  std::ofstream out(file, std::ios::binary);
  std::string chunk;
  for (int i = 0; i < 100000; ++i) chunk += std::to_string(i % 10) + ",";
  out << "{\"docs\":[";
  size_t written = 9;
  while (written + chunk.size() + 2 < bytes) {
    out << chunk;
    written += chunk.size();
  }
  // Each chunk ends in a comma, so a last number is needed to keep the JSON valid.
  out << "0]}";
  return written + 3;
}

}  // namespace

int main(int argc, char** argv) {
  size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 60;
  // Set before the serving thread starts, because changing the environment while another thread
  // reads it is a race.
  setenv("SORVANEL_API_TOKEN", TOKEN, 1);
  std::string pattern = (fs::temp_directory_path() / "sorvanel-bench-XXXXXX").string();
  fs::path root = mkdtemp(pattern.data());
  fs::create_directories(root / "data" / "projects");
  publish::DATA_DIR.set(root / "data");
  size_t body_bytes = write_numbers_body(root / "body.json", mib << 20);

  auto server = platform::http::Server::create("127.0.0.1", 0);
  if (!server) {
    std::fprintf(stderr, "server: %s\n", server.error().c_str());
    return 1;
  }
  fs::path published = root / "published";
  // The thread borrows `server` and `published` by reference, so it must be joined before either
  // goes out of scope.
  std::thread serving([&] {
    (*server)->serve([&](platform::http::Request& request) { return publish::handle(std::move(request), published); });
  });

  // Writing 5 resets VmHWM to the current resident size. The temporary stream closes at the end of
  // the statement, so the reset takes effect before the next reading.
  std::ofstream("/proc/self/clear_refs") << "5";  // peak memory counts from here
  long rest_kib = status_kib("VmRSS:");
  std::string url = "http://127.0.0.1:" + std::to_string((*server)->port()) + "/api/make";
  // curl loads the whole file for --data-binary, but as a child process its memory stays out of
  // this process's figures. Its output is just the status code.
  auto posted = platform::run({.program = "curl",
                               .args = {"-sS", "-o", "/dev/null", "-w", "%{http_code}", "-H",
                                        std::string("X-Sorvanel-Token: ") + TOKEN, "-H",
                                        "Content-Type: application/json", "--data-binary",
                                        "@" + (root / "body.json").string(), url},
                               .err = platform::Stream::inherit});
  long peak_kib = status_kib("VmHWM:");
  // The ratio uses the whole peak, resting memory included: a 180 MiB peak for a 60 MiB body
  // prints 3.0.
  std::printf("/api/make with %.1f MiB of small numbers: status %s; server memory at rest %.1f MiB, peak %.1f MiB "
              "(%.1f x the body)\n",
              double(body_bytes) / (1 << 20), posted ? posted->out.c_str() : posted.error().c_str(),
              double(rest_kib) / 1024, double(peak_kib) / 1024, double(peak_kib) * 1024 / double(body_bytes));

  (*server)->stop();
  serving.join();
  std::error_code ignored;
  fs::remove_all(root, ignored);
  return 0;
}
