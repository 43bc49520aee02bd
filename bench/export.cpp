// Exports a generated project of about 150 MiB and reports time and peak memory, beside
// `zip -0 -r -q` (stored entries, as the export writes them) of the same folder followed by an
// fsync of its archive (the export flushes its file too), and the ratio of the two times.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <sys/resource.h>

#include "export/export.h"
#include "platform/process.h"
#include "publish/state.h"

namespace fs = std::filesystem;

namespace {

constexpr int BIG_FILES = 140;               // 140 files of 1 MiB
constexpr size_t BIG_FILE = 1 << 20;
constexpr int SMALL_FILES = 2500;            // and 2500 of 4 KiB, in nested folders
constexpr size_t SMALL_FILE = 4 << 10;
constexpr int RUNS = 3;                      // each side's best run counts

// Writes `size` pseudo-random bytes in small pieces, so generating the project costs no memory.
void write_file(const fs::path& path, size_t size, std::mt19937_64& random) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  uint64_t piece[512];
  for (size_t written = 0; written < size; written += sizeof piece) {
    for (auto& word : piece) word = random();
    out.write(reinterpret_cast<const char*>(piece), static_cast<std::streamsize>(std::min(sizeof piece, size - written)));
  }
}

uint64_t generate(const fs::path& project) {
  std::mt19937_64 random(42);
  uint64_t total = 0;
  for (int i = 0; i < BIG_FILES; ++i) {
    write_file(project / "assets" / ("media-" + std::to_string(i) + ".bin"), BIG_FILE, random);
    total += BIG_FILE;
  }
  for (int i = 0; i < SMALL_FILES; ++i) {
    write_file(project / "src" / ("part-" + std::to_string(i % 25)) / ("module-" + std::to_string(i) + ".js"),
               SMALL_FILE, random);
    total += SMALL_FILE;
  }
  write_file(project / "node_modules/left/out.js", 8 << 20, random);  // skipped by the export
  return total;
}

long peak_kib(int who) {
  rusage usage{};
  getrusage(who, &usage);
  return usage.ru_maxrss;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main() {
  std::string pattern = (fs::temp_directory_path() / "sorvanel-bench-XXXXXX").string();
  fs::path root = mkdtemp(pattern.data());
  fs::path data = root / "data";
  fs::path project = data / "projects" / "bench";
  uint64_t bytes = generate(project);
  publish::DATA_DIR.set(data);
  setenv("HOME", (root / "home").c_str(), 1);
  std::printf("project: %.1f MiB in %d files\n", static_cast<double>(bytes) / (1 << 20), BIG_FILES + SMALL_FILES);

  // zip runs first, while this process is still small: a child's peak counts what it shared
  // with its parent when it started. Its archive is flushed to disk as the export's is.
  double zip_seconds = 0;
  for (int run = 0; run < RUNS; ++run) {
    fs::path archive = root / "zip-0.zip";
    fs::remove(archive);
    auto start = std::chrono::steady_clock::now();
    auto zipped = platform::run(platform::Command{
        .program = "zip", .args = {"-0", "-r", "-q", archive.string(), ".", "-x", "node_modules/*"}, .cwd = project});
    auto synced = platform::run(platform::Command{.program = "sync", .args = {archive.string()}});
    double seconds = seconds_since(start);
    if (!zipped || !zipped->ok() || !synced || !synced->ok()) {
      std::printf("zip -0 -r -q: could not run (%s)\n", zipped ? zipped->err.c_str() : zipped.error().c_str());
      break;
    }
    zip_seconds = run == 0 ? seconds : std::min(zip_seconds, seconds);
    if (run == RUNS - 1) {
      std::printf("zip -0 -r -q, then fsync: best of %d %.2f s, peak resident %.1f MiB, archive %.1f MiB\n", RUNS,
                  zip_seconds, static_cast<double>(peak_kib(RUSAGE_CHILDREN)) / 1024,
                  static_cast<double>(fs::file_size(archive)) / (1 << 20));
    }
  }

  long before = peak_kib(RUSAGE_SELF);
  double export_seconds = 0;
  platform::http::Response answer;
  for (int run = 0; run < RUNS; ++run) {
    fs::remove_all(root / "home");
    auto start = std::chrono::steady_clock::now();
    platform::http::Request request{.method = "POST", .target = "/api/export", .peer = "127.0.0.1",
                                    .body = R"({"project":"bench"})"};
    answer = export_::handle_export_request(request);
    double seconds = seconds_since(start);
    export_seconds = run == 0 ? seconds : std::min(export_seconds, seconds);
  }
  long export_peak = peak_kib(RUSAGE_SELF);
  const auto* body = std::get_if<std::string>(&answer.body);
  std::printf("export: status %d, %s\n", answer.status, body ? body->c_str() : "");
  std::printf("export: best of %d %.2f s, peak resident %.1f MiB (%.1f MiB before it)\n", RUNS, export_seconds,
              static_cast<double>(export_peak) / 1024, static_cast<double>(before) / 1024);
  if (zip_seconds > 0) std::printf("export time / zip -0 time: %.2f\n", export_seconds / zip_seconds);

  std::error_code ignored;
  fs::remove_all(root, ignored);
  return answer.status == 200 ? 0 : 1;
}
