// The text of a library document, through the cache DATA_DIR/libcache: extraction runs once
// per version of a document (path, modification time and size).
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace publish::grounding {

// The document's normalized text. None when the document cannot be looked at, or is a PDF
// whose bytes cannot be read (it is tried again next time). Unreadable text files and PDFs
// without extractable text give (and cache) the empty text.
std::optional<std::string> document_text(const std::filesystem::path& document);

}  // namespace publish::grounding
