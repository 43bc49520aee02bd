// The library block: the passages of the library folder that best match a request.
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

std::string source_name(const fs::path& document) {
  std::string name = document.filename().string();
  if (name.empty() || !platform::is_valid_utf8(name)) return "document";
  return name;
}

std::vector<Passage> find_passages(const fs::path& folder, const std::vector<std::string>& terms) {
  std::vector<Passage> passages;
  auto documents = library_docs(folder);
  if (documents.size() > SEARCHED_DOCS) documents.resize(SEARCHED_DOCS);
  for (const auto& document : documents) {
    auto text = grounding::document_text(document);
    if (!text || platform::trim_white(*text).empty()) continue;
    grounding::score_windows(*text, terms, source_name(document), passages);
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
