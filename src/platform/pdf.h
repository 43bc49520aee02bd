// The PDF text extractor: a PDF in, its plain text (UTF-8) out. The document is read by the
// helper program sorvanel-pdf-text beside the executable, a child of its own with bounded
// memory, CPU time, wall time and output: a document that crashes the reader, never ends or
// swells it costs one failed extraction, never the program.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <limits>
#include <string>
#include <string_view>
#include <sys/resource.h>

namespace platform {

// What one extraction may take.
struct PdfLimits {
  size_t max_text = size_t{4} << 20;                  // bytes of text kept at most
  rlim_t address_space = rlim_t{1} << 30;             // the reader's memory
  std::chrono::seconds cpu{20};                       // the reader's CPU time
  std::chrono::milliseconds wall{std::chrono::seconds(25)};  // killed after this long
};

// The text of the pages in order, pages separated by a line feed, at most `limits.max_text`
// bytes of it. The error text says why there is none (not a PDF, locked by a password, the
// reader crashed or ran out of time or memory). Reading stops after the page at which the text
// holds at least `enough` characters other than white space, so a caller that needs only the
// start of a long document does not pay for the rest of it.
//
// `fd` is the document, open for reading (a regular file); it stays the caller's.
std::expected<std::string, std::string> pdf_text(int fd, size_t enough = std::numeric_limits<size_t>::max(),
                                                 const PdfLimits& limits = {});

// The same for a document held in memory.
std::expected<std::string, std::string> pdf_text(std::string_view bytes,
                                                 size_t enough = std::numeric_limits<size_t>::max(),
                                                 const PdfLimits& limits = {});

}  // namespace platform
