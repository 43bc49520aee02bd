#include "platform/pdf.h"

#include <climits>
#include <memory>
#include <mutex>
#include <vector>

#include <poppler/cpp/poppler-document.h>
#include <poppler/cpp/poppler-global.h>
#include <poppler/cpp/poppler-page.h>

#include "platform/unicode.h"

namespace platform {
namespace {

// Poppler reports every syntax problem of a damaged file on standard error; the caller gets
// one error value instead, so the library's own messages are dropped.
void quiet_poppler() {
  static std::once_flag once;
  std::call_once(once, [] { poppler::set_debug_error_function([](const std::string&, void*) {}, nullptr); });
}

}  // namespace

std::expected<std::string, std::string> pdf_text(std::string_view bytes, size_t enough) {
  quiet_poppler();
  if (bytes.size() > static_cast<size_t>(INT_MAX)) return std::unexpected("the document is too large");
  std::unique_ptr<poppler::document> doc(
      poppler::document::load_from_raw_data(bytes.data(), static_cast<int>(bytes.size())));
  if (!doc) return std::unexpected("not a readable PDF document");
  if (doc->is_locked()) return std::unexpected("the document is protected by a password");

  std::string text;
  size_t visible = 0;
  int pages = doc->pages();
  for (int index = 0; index < pages && visible < enough; ++index) {
    std::unique_ptr<poppler::page> page(doc->create_page(index));
    if (!page) continue;
    std::vector<char> utf8 = page->text().to_utf8();
    std::string_view page_text(utf8.data(), utf8.size());
    if (index > 0) text += '\n';
    text += page_text;
    visible += count_non_white(page_text);
  }
  return text;
}

}  // namespace platform
