// The library block: the passages of the library folder that best match a request.
#include <chrono>
#include <filesystem>
#include <system_error>

#include "platform/text.h"
#include "platform/unicode.h"
#include "publish/grounding/grounding.h"
#include "publish/grounding/library.h"
#include "publish/grounding/passages.h"
#include "publish/grounding/text_cache.h"

namespace fs = std::filesystem;

namespace publish {
namespace {

// Documents searched per build, of those the scan finds.
constexpr size_t SEARCHED_DOCS = 200;
// Characters of passage text in one block.
constexpr size_t LIBRARY_BUDGET = 24000;
// Bytes of document text scored per build, over all its documents: the documents after the
// one that reaches it are not read in that build.
constexpr size_t LIBRARY_TEXT_PER_BUILD = size_t{64} << 20;
// PDFs not yet in the cache are read only while the build has been reading for less than
// this; the others wait for a later build. Each reading has its own limits besides.
constexpr auto PDF_READING_PER_BUILD = std::chrono::seconds(60);
// Bytes of passage text held before the passages that can no longer reach the block are dropped.
constexpr size_t PASSAGES_HELD = size_t{1} << 20;

std::string source_name(const fs::path& document) {
  std::string name = document.filename().string();
  if (name.empty() || !platform::is_valid_utf8(name)) return "document";
  return name;
}

// Keeps the passages that can still reach the block: in block order, those up to the one that
// fills the budget. Any passage found later ranks below every kept one of equal score, so
// the block comes out as it would from all of them.
void drop_unreachable(std::vector<Passage>& passages) {
  sort_passages(passages);
  size_t used = 0;
  size_t kept = 0;
  while (kept < passages.size() && used < LIBRARY_BUDGET) used += platform::char_count(passages[kept++].text);
  passages.resize(kept);
}

size_t text_bytes(const std::vector<Passage>& passages) {
  size_t bytes = 0;
  for (const auto& passage : passages) bytes += passage.text.size();
  return bytes;
}

std::vector<Passage> find_passages(const fs::path& folder, const std::vector<std::string>& terms) {
  std::vector<Passage> passages;
  auto documents = library_docs(folder);
  if (documents.size() > SEARCHED_DOCS) documents.resize(SEARCHED_DOCS);
  auto reading_ends = std::chrono::steady_clock::now() + PDF_READING_PER_BUILD;
  size_t scored = 0;
  for (const auto& document : documents) {
    if (scored >= LIBRARY_TEXT_PER_BUILD) break;
    auto text = grounding::document_text(document, reading_ends);
    if (!text || platform::trim_white(*text).empty()) continue;
    scored += text->size();
    grounding::score_windows(*text, terms, source_name(document), passages);
    if (text_bytes(passages) > PASSAGES_HELD) drop_unreachable(passages);
  }
  return passages;
}

// The passage lines, "[source] text", until their texts reach the budget.
std::vector<std::string> budget_lines(const std::vector<Passage>& passages) {
  std::vector<std::string> lines;
  size_t used = 0;
  for (const auto& passage : passages) {
    if (used >= LIBRARY_BUDGET) break;
    std::string_view taken = platform::first_chars(passage.text, LIBRARY_BUDGET - used);
    lines.push_back("[" + passage.source + "] " + std::string(taken));
    used += platform::char_count(taken);
  }
  return lines;
}

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
  std::string joined;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) joined += separator;
    joined += parts[i];
  }
  return joined;
}

}  // namespace

std::optional<std::string> compose_grounding(std::string_view request_text) {
  if (!pack_enabled()) return std::nullopt;
  auto folder = get_library();
  std::error_code ec;
  if (!folder || !fs::is_directory(*folder, ec)) return std::nullopt;
  auto terms = grounding_terms(request_text);
  if (terms.empty()) return std::nullopt;

  auto passages = find_passages(*folder, terms);
  if (passages.empty()) return std::nullopt;
  sort_passages(passages);

  return "\n\nYOUR DOCUMENT LIBRARY (the user's own files in " + *folder +
         " \u2014 ground the page's content in these passages and cite them by file name; do NOT invent facts or "
         "quotes not present here):\n" +
         join(budget_lines(passages), "\n\n") +
         "\n\nUse these as the primary source of truth. Add a small \"Sources\" section near the end listing the "
         "file names you drew on. If something isn't supported by these passages, leave it out rather than "
         "inventing it.";
}

}  // namespace publish
