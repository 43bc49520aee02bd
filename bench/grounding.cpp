// Time of one library grounding against 200 cached documents of about 200 KB each, beside a
// plain scan of the same bytes (read the cached texts, count the terms with no windows and no
// lower-casing), so the cost of the grounding's own work shows. Then the peak memory of one
// build whose library holds a single huge document: a 1 GiB text file (sparse past its first
// words), a PDF of 100,000 pages of text, and a PDF whose one page draws a 1 GiB string.
//
//   bench_grounding [memory]   (memory: only the huge documents)
#include <chrono>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <zlib.h>

#include "platform/files.h"
#include "publish/grounding/grounding.h"
#include "publish/grounding/passages.h"
#include "publish/state.h"
#include "process_status.h"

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

// A PDF of the given content streams, one page each, in the standard Helvetica font; a stream
// given as compressed is marked /FlateDecode.
void write_pdf(const fs::path& file, size_t pages, const std::function<std::string(size_t)>& content, bool flate) {
  std::ofstream out(file, std::ios::binary);
  std::vector<size_t> offsets;
  size_t at = 0;
  auto put = [&](const std::string& text) {
    out << text;
    at += text.size();
  };
  auto object = [&](size_t number, const std::string& body) {
    if (offsets.size() < number) offsets.resize(number);
    offsets[number - 1] = at;
    put(std::to_string(number) + " 0 obj\n" + body + "\nendobj\n");
  };
  put("%PDF-1.4\n");
  object(1, "<< /Type /Catalog /Pages 2 0 R >>");
  std::string kids;
  for (size_t i = 0; i < pages; ++i) kids += std::to_string(4 + 2 * i) + " 0 R ";
  object(2, "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages) + " >>");
  kids.clear();
  kids.shrink_to_fit();
  object(3, "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
  for (size_t i = 0; i < pages; ++i) {
    object(4 + 2 * i, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 3 0 R >> >> "
                      "/Contents " + std::to_string(5 + 2 * i) + " 0 R >>");
    std::string stream = content(i);
    object(5 + 2 * i, "<< /Length " + std::to_string(stream.size()) + (flate ? " /Filter /FlateDecode" : "") +
                          " >>\nstream\n" + stream + "\nendstream");
  }
  size_t xref = at;
  put("xref\n0 " + std::to_string(offsets.size() + 1) + "\n0000000000 65535 f \n");
  for (size_t offset : offsets) {
    char entry[32];
    std::snprintf(entry, sizeof entry, "%010zu 00000 n \n", offset);
    put(entry);
  }
  put("trailer\n<< /Size " + std::to_string(offsets.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
      std::to_string(xref) + "\n%%EOF\n");
}

// "BT ... (AAAA...) Tj ET" with a string of `bytes` letters, compressed as it is made.
std::string deflated_long_string(size_t bytes) {
  z_stream z{};
  deflateInit(&z, 9);
  std::string out;
  std::string head = "BT /F1 9 Tf 36 756 Td (";
  std::string tail = ") Tj ET";
  std::string letters(1 << 20, 'A');
  std::vector<unsigned char> buffer(1 << 16);
  auto feed = [&](const std::string& piece, int flush) {
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(piece.data()));
    z.avail_in = static_cast<uInt>(piece.size());
    do {
      z.next_out = buffer.data();
      z.avail_out = static_cast<uInt>(buffer.size());
      deflate(&z, flush);
      out.append(reinterpret_cast<char*>(buffer.data()), buffer.size() - z.avail_out);
    } while (z.avail_out == 0);
  };
  feed(head, Z_NO_FLUSH);
  for (size_t done = 0; done < bytes; done += letters.size()) feed(letters, Z_NO_FLUSH);
  feed(tail, Z_FINISH);
  deflateEnd(&z);
  return out;
}

// One build over a library of the single document that `make` writes, in a process of its
// own so that each peak is its own: the peak and the memory left after the build.
void measure_one(const char* label, const std::function<void(const fs::path& library)>& make) {
  std::string pattern = (fs::temp_directory_path() / "sorvanel-bench-XXXXXX").string();
  fs::path root = mkdtemp(pattern.data());
  fs::create_directories(root / "data");
  fs::create_directories(root / "library");
  make(root / "library");
  std::fflush(stdout);
  pid_t pid = fork();
  if (pid == 0) {
    publish::DATA_DIR.set(root / "data");
    std::ofstream(root / "data" / "library_path.txt") << (root / "library").string();
    std::ofstream("/proc/self/clear_refs") << "5";
    long rest = status_kib("VmRSS:");
    auto start = Clock::now();
    auto block = publish::compose_grounding(REQUEST);
    double took = seconds_since(start);
    std::printf("%-34s %7.1f s, block of %6zu bytes; memory at rest %6.1f MiB, peak %7.1f MiB, after %7.1f MiB\n",
                label, took, block.value_or("").size(), double(rest) / 1024, double(status_kib("VmHWM:")) / 1024,
                double(status_kib("VmRSS:")) / 1024);
    std::fflush(stdout);
    _exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status)) std::printf("%-34s ended by signal %d\n", label, WTERMSIG(status));
  std::error_code ignored;
  fs::remove_all(root, ignored);
}

void measure_memory() {
  measure_one("1 GiB text file (sparse):", [](const fs::path& library) {
    {
      std::ofstream(library / "huge.txt") << "Solar cooperative harvest report for the members.\n";
    }
    fs::resize_file(library / "huge.txt", size_t{1} << 30);
  });
  measure_one("PDF of 100,000 pages of text:", [](const fs::path& library) {
    write_pdf(library / "pages.pdf", 100000,
              [](size_t i) {
                return "BT /F1 9 Tf 11 TL 36 756 Td (Page " + std::to_string(i) +
                       " of the solar cooperative harvest report for our members) Tj T* "
                       "(The energy figures of the village meeting and the budget) Tj ET";
              },
              false);
  });
  measure_one("PDF of one page with a 1 GiB string:", [](const fs::path& library) {
    std::string stream = deflated_long_string(size_t{1} << 30);
    write_pdf(library / "string.pdf", 1, [&](size_t) { return stream; }, true);
  });
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "memory") {
    measure_memory();
    return 0;
  }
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
  measure_memory();
  return 0;
}
