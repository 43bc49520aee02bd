// The PDF text extractor: the bytes of a PDF in, its plain text (UTF-8) out.
#pragma once

#include <cstddef>
#include <expected>
#include <limits>
#include <string>
#include <string_view>

namespace platform {

// The text of every page in order, pages separated by a line feed. The error text says why
// there is none (not a PDF, locked by a password, too large). Reading stops after the page at
// which the text holds at least `enough` characters other than white space, so a caller that
// needs only the start of a long document does not pay for the rest of it.
std::expected<std::string, std::string> pdf_text(
    std::string_view bytes, size_t enough = std::numeric_limits<size_t>::max());

}  // namespace platform
