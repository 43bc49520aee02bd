/*
 * Gives the text of a document from its cache file, or extracts the text and stores it there.
 * document_text opens the document once; the size and time read from that descriptor name the
 * cache file, and extraction reads through the same descriptor, so a replaced path cannot mix two
 * files. PDFs go through the platform's reader and other documents are read as UTF-8, and both end
 * in normalize_text. An empty text is a result that is cached, while no value means that nothing
 * was stored.
 */
#include "publish/grounding/text_cache.h"

#include <algorithm>
#include <cerrno>
#include <limits>
#include <sys/stat.h>
#include <utility>
#include <unistd.h>

#include "platform/files.h"
#include "platform/found_file.h"
#include "platform/log.h"
#include "platform/pdf.h"
#include "platform/text.h"
#include "platform/unicode.h"
#include "publish/grounding/cache_key.h"
#include "publish/grounding/passages.h"
#include "publish/state.h"

namespace fs = std::filesystem;

namespace publish::grounding {
namespace {

std::string lower_extension(const fs::path& document) {
  std::string extension = document.extension().string();
  if (!extension.empty()) extension.erase(0, 1);
  return platform::to_lower(platform::utf8_lossy(extension));
}

// A library document open for reading: looked up without opening it (a pipe or a device named
// like a document would block the build or never end), then opened only when it is a regular
// file. Its metadata and its bytes come from the same descriptor.
class OpenDocument {
 public:
  static std::optional<OpenDocument> open(const fs::path& document) {
    auto found = platform::FoundFile::at(document);
    if (!found || !found->is_regular()) return std::nullopt;
    OpenDocument opened(found->open_for_reading());
    // The type is checked again on the descriptor, since the path may name something else by the
    // time it is opened. The object already owns the descriptor here, so returning early closes
    // it.
    if (opened.fd_ < 0 || ::fstat(opened.fd_, &opened.info_) != 0 || !S_ISREG(opened.info_.st_mode)) {
      return std::nullopt;
    }
    return opened;
  }
  // The source is left with -1, so its destructor does not close the descriptor that has moved on.
  OpenDocument(OpenDocument&& other) noexcept : fd_(std::exchange(other.fd_, -1)), info_(other.info_) {}
  OpenDocument(const OpenDocument&) = delete;
  OpenDocument& operator=(const OpenDocument&) = delete;
  ~OpenDocument() {
    if (fd_ >= 0) ::close(fd_);
  }

  int fd() const { return fd_; }
  const struct stat& info() const { return info_; }

  // The first `limit` bytes; none when reading fails.
  std::optional<std::string> read_start(size_t limit) const {
    // The size seen at opening bounds the read: bytes added since are not read, and a file that
    // has shrunk ends the loop early, after which the string is cut to what arrived.
    std::string bytes(std::min(limit, static_cast<size_t>(info_.st_size)), '\0');
    size_t got = 0;
    while (got < bytes.size()) {
      // pread takes its own offset, so the result does not depend on the descriptor's position and
      // does not move it.
      ssize_t n = ::pread(fd_, bytes.data() + got, bytes.size() - got, static_cast<off_t>(got));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return std::nullopt;
      if (n == 0) break;
      got += static_cast<size_t>(n);
    }
    bytes.resize(got);
    return bytes;
  }

 private:
  explicit OpenDocument(int fd) : fd_(fd) {}
  int fd_ = -1;
  struct stat info_ {};
};

// Drops a character cut off at the end of the bytes, so that a text file read only in part
// still reads as UTF-8.
void drop_cut_character(std::string& bytes) {
  // Steps back over continuation bytes to the lead byte of the last character; at most three,
  // since a UTF-8 character has at most four bytes.
  size_t back = 0;
  while (back < 3 && back < bytes.size() && (static_cast<unsigned char>(bytes[bytes.size() - 1 - back]) & 0xC0) == 0x80) {
    ++back;
  }
  if (back == bytes.size()) return;
  auto lead = static_cast<unsigned char>(bytes[bytes.size() - 1 - back]);
  // For a text ending in E2 82, back is 1 and the lead E2 asks for 3 bytes; 3 > 2, so both bytes
  // go. With E2 82 AC back is 2, the character is whole and stays.
  size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
  if (length > back + 1) bytes.resize(bytes.size() - 1 - back);
}

std::optional<std::string> extract_text(const fs::path& document, const OpenDocument& opened) {
  if (lower_extension(document) == "pdf") {
    auto text = platform::pdf_text(opened.fd(), std::numeric_limits<size_t>::max(), {.max_text = MAX_DOCUMENT_TEXT});
    if (text) return normalize_text(*text);
    platform::log_line("pdf extract failed for " + platform::escape_controls(platform::utf8_lossy(document.string())) +
                       ": " + text.error());
    // The empty text, unlike none, gets cached, so a PDF that failed is not tried again until its
    // time or size changes.
    return std::string();
  }
  auto bytes = opened.read_start(MAX_DOCUMENT_TEXT);
  if (!bytes) return std::string();
  // Only a read that filled the limit can have cut a character. In a shorter file a broken end is
  // the file's own and makes the UTF-8 check below refuse it.
  if (bytes->size() == MAX_DOCUMENT_TEXT) drop_cut_character(*bytes);
  if (!platform::is_valid_utf8(*bytes)) return std::string();
  return normalize_text(*bytes);
}

}  // namespace

std::optional<std::string> document_text(const fs::path& document, std::chrono::steady_clock::time_point extract_until) {
  auto opened = OpenDocument::open(document);
  if (!opened) return std::nullopt;
  const struct stat& info = opened->info();
  // The key takes an unsigned number, so times before 1970 count as 0.
  uint64_t mtime = info.st_mtim.tv_sec > 0 ? static_cast<uint64_t>(info.st_mtim.tv_sec) : 0;
  fs::path cache_dir = data_dir() / "libcache";
  fs::path cache_file = cache_dir / cache_file_name(cache_key(document, mtime, static_cast<uint64_t>(info.st_size)));
  platform::make_dirs(cache_dir);

  // The cache is asked before the time limit, so a PDF read earlier is still served once the limit
  // has passed. An empty cache file is a hit too; one that is not UTF-8 is extracted anew and
  // overwritten.
  if (auto cached = platform::read_file(cache_file); cached && platform::is_valid_utf8(*cached)) return std::move(*cached);
  // Only PDFs wait for a later call; text files are read even after the limit.
  if (lower_extension(document) == "pdf" && std::chrono::steady_clock::now() >= extract_until) return std::nullopt;
  auto text = extract_text(document, *opened);
  // A failed write costs only another extraction next time; the text is returned regardless.
  if (text) (void)platform::write_file_atomic(cache_file, *text);
  return text;
}

}  // namespace publish::grounding
