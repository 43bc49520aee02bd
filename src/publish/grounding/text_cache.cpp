#include "publish/grounding/text_cache.h"

#include <sys/stat.h>

#include "platform/files.h"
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

// Only regular files are read: a pipe or a device named like a document would block the build
// or never end.
std::optional<std::string> read_document(const fs::path& document, const struct stat& info) {
  if (!S_ISREG(info.st_mode)) return std::nullopt;
  auto bytes = platform::read_file(document);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

std::optional<std::string> extract_text(const fs::path& document, const struct stat& info) {
  auto bytes = read_document(document, info);
  if (lower_extension(document) == "pdf") {
    if (!bytes) return std::nullopt;
    auto text = platform::pdf_text(*bytes);
    return text ? normalize_text(*text) : std::string();
  }
  if (!bytes || !platform::is_valid_utf8(*bytes)) return std::string();
  return normalize_text(*bytes);
}

}  // namespace

std::optional<std::string> document_text(const fs::path& document) {
  struct stat info {};
  if (::stat(document.c_str(), &info) != 0) return std::nullopt;
  uint64_t mtime = info.st_mtim.tv_sec > 0 ? static_cast<uint64_t>(info.st_mtim.tv_sec) : 0;
  fs::path cache_dir = data_dir() / "libcache";
  fs::path cache_file = cache_dir / cache_file_name(cache_key(document, mtime, static_cast<uint64_t>(info.st_size)));
  platform::make_dirs(cache_dir);

  if (auto cached = platform::read_file(cache_file); cached && platform::is_valid_utf8(*cached)) return std::move(*cached);
  auto text = extract_text(document, info);
  if (text) (void)platform::write_file_atomic(cache_file, *text);
  return text;
}

}  // namespace publish::grounding
