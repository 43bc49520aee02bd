// The text of a library document, through the cache DATA_DIR/libcache: extraction runs once
// per version of a document (path, modification time and size).
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

namespace publish::grounding {

// Bytes of text taken from one library document at most: the start of a text file, or of the
// text of a PDF. A 1 GB file then costs a build no more than this.
inline constexpr size_t MAX_DOCUMENT_TEXT = size_t{4} << 20;

// The document's normalized text. None when the document cannot be looked at or is not a
// regular file, is a PDF whose bytes cannot be read, or is a PDF not in the cache once
// `extract_until` has passed (each of these is tried again next time). Unreadable text files and
// PDFs without extractable text give (and cache) the empty text; so does a PDF whose reader
// failed, which is logged.
std::optional<std::string> document_text(
    const std::filesystem::path& document,
    std::chrono::steady_clock::time_point extract_until = std::chrono::steady_clock::time_point::max());

}  // namespace publish::grounding
