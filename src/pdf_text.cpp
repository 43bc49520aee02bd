// sorvanel-pdf-text: the PDF reader, run by the program as a child of its own for each document
// (platform/pdf.h), so that a document that crashes, loops or swells the reader ends this
// process and never the program.
//
//   sorvanel-pdf-text ENOUGH MAX_BYTES < document.pdf
//
// Standard input is the document (a file or a memory file, so it can be read at any offset).
// The text of the pages goes to standard output in order, pages separated by a line feed,
// until the page that brings ENOUGH characters other than white space or until MAX_BYTES bytes
// (cut at a character's end). A document that cannot be read exits with status 2 and its reason
// on standard error.
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <unistd.h>
#include <vector>

#include <poppler/cpp/poppler-document.h>
#include <poppler/cpp/poppler-global.h>
#include <poppler/cpp/poppler-page.h>

#include "platform/unicode.h"

namespace {

constexpr int CANNOT_READ = 2;

bool write_out(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(STDOUT_FILENO, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

int refuse(const char* reason) {
  std::fprintf(stderr, "%s\n", reason);
  return CANNOT_READ;
}

// The bytes of `text` that fit in `room`, ending at a character's end.
std::string_view fitting(std::string_view text, size_t room) {
  if (text.size() <= room) return text;
  size_t end = room;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

int read_document(size_t enough, size_t max_bytes) {
  poppler::set_debug_error_function([](const std::string&, void*) {}, nullptr);
  // Opened by name so that the library reads the file as it needs it, never all of it at once.
  std::unique_ptr<poppler::document> doc(poppler::document::load_from_file("/proc/self/fd/0"));
  if (!doc) return refuse("not a readable PDF document");
  if (doc->is_locked()) return refuse("the document is protected by a password");

  size_t written = 0;
  size_t visible = 0;
  int pages = doc->pages();
  for (int index = 0; index < pages && visible < enough && written < max_bytes; ++index) {
    std::unique_ptr<poppler::page> page(doc->create_page(index));
    if (!page) continue;
    std::vector<char> utf8 = page->text().to_utf8();
    std::string text = index > 0 ? "\n" : "";
    text.append(utf8.data(), utf8.size());
    std::string_view kept = fitting(text, max_bytes - written);
    if (!write_out(kept)) return 0;  // the program stopped listening: nothing more to do
    written += kept.size();
    visible += platform::count_non_white(kept);
  }
  return 0;
}

bool parse_count(const char* text, size_t& value) {
  std::string_view digits(text);
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  return error == std::errc() && end == digits.data() + digits.size();
}

}  // namespace

int main(int argc, char** argv) {
  size_t enough = 0;
  size_t max_bytes = 0;
  if (argc != 3 || !parse_count(argv[1], enough) || !parse_count(argv[2], max_bytes)) {
    std::fprintf(stderr, "usage: sorvanel-pdf-text ENOUGH MAX_BYTES < document.pdf\n");
    return 64;
  }
  try {
    return read_document(enough, max_bytes);
  } catch (const std::bad_alloc&) {
    return refuse("the document needs too much memory");
  }
}
