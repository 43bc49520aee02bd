// The attached-documents block: the text of the PDFs attached to a request. Attachments are
// never cached.
#include "platform/log.h"
#include "platform/pdf.h"
#include "platform/unicode.h"
#include "publish/grounding/base64.h"
#include "publish/grounding/grounding.h"
#include "publish/grounding/passages.h"

namespace publish {
namespace {

// Bytes of document text in one block, and characters per document.
constexpr size_t ATTACHED_BUDGET = 24000;
// With plain ASCII, two documents of 12000 characters use up the 24000 bytes and a third is not
// read.
constexpr size_t PER_DOCUMENT = 12000;

std::string attachment_name(const nlohmann::json& item) {
  if (item.is_object()) {
    auto name = item.find("name");
    if (name != item.end() && name->is_string()) return name->get<std::string>();
  }
  return "document.pdf";
}

// White space around the data is trimmed first because decode_base64 accepts none.
std::optional<std::string> attachment_bytes(const nlohmann::json& item) {
  if (!item.is_object()) return std::nullopt;
  auto data = item.find("data");
  if (data == item.end() || !data->is_string()) return std::nullopt;
  return grounding::decode_base64(platform::trim_white(data->get_ref<const std::string&>()));
}

}  // namespace

// A document that cannot be decoded, read or that has no text is skipped and uses none of the
// budget, so later ones can still fill the block.
std::optional<std::string> build_doc_grounding(const nlohmann::json& docs) {
  if (!docs.is_array()) return std::nullopt;
  std::string blocks;
  size_t used = 0;
  for (const auto& item : docs) {
    if (used >= ATTACHED_BUDGET) break;
    std::string name = attachment_name(item);
    auto bytes = attachment_bytes(item);
    if (!bytes) continue;
    // The subtraction cannot wrap, since the loop ends once the budget is used. After a first
    // excerpt of 15000 bytes, 9000 are left and take is 9000 rather than 12000.
    size_t take = std::min(ATTACHED_BUDGET - used, PER_DOCUMENT);
    // Pages past the ones that fill `take` cannot reach the block, so they are not read.
    auto text = platform::pdf_text(*bytes, take);
    if (!text) {
      platform::log_line("pdf extract failed for " + platform::escape_controls(name) + ": " + text.error());
      continue;
    }
    std::string normalized = grounding::normalize_text(*text);
    // Without this check a PDF with no extractable text would leave a heading with nothing under
    // it.
    if (normalized.empty()) continue;
    std::string_view excerpt = platform::first_chars(normalized, take);
    if (!blocks.empty()) blocks += "\n\n";
    blocks += "=== " + name + " ===\n" + std::string(excerpt);
    // Counts the excerpt's bytes, not its characters: 12000 two-byte characters use the whole
    // budget. Headings and separators are not counted.
    used += excerpt.size();
  }
  // With no usable document there is no block at all, so the instructions below never refer to
  // documents that are not there.
  if (blocks.empty()) return std::nullopt;
  return "\n\nYOUR DOCUMENTS (the user's own files \u2014 ground the page's content in these and cite them by name; "
         "do NOT invent facts or quotes that aren't in them):\n" +
         blocks +
         "\n\nUse these documents as the primary source of truth for the page's content. Add a small \"Sources\" "
         "section near the end listing the document names you drew on. If something isn't supported by these "
         "documents, leave it out rather than making it up.";
}

}  // namespace publish
