// Time of one library grounding against 200 cached documents of about 200 KB each, beside a
// plain scan of the same bytes (read the cached texts, count the terms with no windows and no
// lower-casing), so the cost of the grounding's own work shows.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "platform/files.h"
#include "publish/grounding/grounding.h"
#include "publish/grounding/passages.h"
#include "publish/state.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int DOCUMENTS = 200;
constexpr size_t DOCUMENT_BYTES = 200 * 1024;
constexpr int BUILDS = 10;
const char* REQUEST = "A landing page for our Solar Cooperative: members, harvest figures and the 2024 report";

// Prose-like text from a fixed vocabulary, a few words of it in other scripts and cases.
std::string make_document(std::mt19937& random) {
  static const std::vector<std::string> words = {
      "the", "cooperative", "solar", "members", "harvest", "report", "energy", "panels", "village", "meeting",
      "Budget", "2024", "Zürich", "été", "grid", "battery", "wind", "council", "Quarterly", "figures",
      "of", "and", "to", "in", "a", "is", "with", "for", "on", "our"};
  std::uniform_int_distribution<size_t> pick(0, words.size() - 1);
  std::string text;
  text.reserve(DOCUMENT_BYTES + 32);
  int in_sentence = 0;
  while (text.size() < DOCUMENT_BYTES) {
    text += words[pick(random)];
    text += ++in_sentence % 14 == 0 ? ".\n" : " ";
  }
  return text;
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Reads every cached text and counts the request's words in it: the least a search must do.
uint64_t plain_scan(const fs::path& cache, const std::vector<std::string>& terms) {
  uint64_t matches = 0;
  for (const auto& entry : fs::directory_iterator(cache)) {
    std::string text = platform::read_file(entry.path()).value_or("");
    for (const auto& term : terms) matches += publish::grounding::count_occurrences(text, term);
  }
  return matches;
}

}  // namespace

int main() {
  std::string pattern = (fs::temp_directory_path() / "sorvanel-bench-XXXXXX").string();
  fs::path root = mkdtemp(pattern.data());
  fs::path data = root / "data";
  fs::path library = root / "library";
  fs::create_directories(data);
  fs::create_directories(library);
  publish::DATA_DIR.set(data);
  std::ofstream(data / "library_path.txt") << library.string();

  std::mt19937 random(20240101);
  size_t total_bytes = 0;
  for (int i = 0; i < DOCUMENTS; ++i) {
    std::string text = make_document(random);
    total_bytes += text.size();
    std::ofstream(library / ("doc" + std::to_string(i) + ".md"), std::ios::binary) << text;
  }

  auto cold_start = Clock::now();
  auto first = publish::compose_grounding(REQUEST);
  double cold = seconds_since(cold_start);
  if (!first) {
    std::fprintf(stderr, "grounding gave no block\n");
    return 1;
  }

  auto warm_start = Clock::now();
  size_t block_bytes = 0;
  for (int i = 0; i < BUILDS; ++i) block_bytes = publish::compose_grounding(REQUEST).value_or("").size();
  double warm = seconds_since(warm_start) / BUILDS;

  auto terms = publish::grounding_terms(REQUEST);
  auto scan_start = Clock::now();
  uint64_t matches = 0;
  for (int i = 0; i < BUILDS; ++i) matches = plain_scan(data / "libcache", terms);
  double scan = seconds_since(scan_start) / BUILDS;

  double megabytes = static_cast<double>(total_bytes) / (1024.0 * 1024.0);
  std::printf("library: %d documents, %.1f MB of text, %zu terms\n", DOCUMENTS, megabytes, terms.size());
  std::printf("first build (extract and cache):  %8.1f ms\n", cold * 1000);
  std::printf("grounding per build (cached):     %8.1f ms  (%.0f MB/s, block of %zu bytes)\n", warm * 1000,
              megabytes / warm, block_bytes);
  std::printf("plain scan of the same bytes:     %8.1f ms  (%.0f MB/s, %llu matches)\n", scan * 1000, megabytes / scan,
              static_cast<unsigned long long>(matches));
  std::printf("grounding / plain scan:           %8.2f x\n", warm / scan);

  std::error_code ignored;
  fs::remove_all(root, ignored);
  return 0;
}
