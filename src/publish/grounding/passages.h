// Finding the passages of a document that match the words of a request.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace publish {

// One scored window of a library document.
struct Passage {
  std::string source;  // the document's file name
  std::string text;    // the window as it stands in the document
  uint64_t score = 0;  // matches of the request's terms in the window; at least 1
};

// The words of a text that take part in the search: lower-cased, the maximal runs of letters
// and digits, in order, those of 3 bytes or more. Repeated words stay, so they weigh more.
std::vector<std::string> grounding_terms(std::string_view text);

// Highest score first; equal scores keep their order (document order, then window order).
void sort_passages(std::vector<Passage>& passages);

namespace grounding {

// Characters per window of a document.
inline constexpr size_t WINDOW_CHARS = 1200;

// The text split at every run of white space, the pieces joined with single blanks.
std::string normalize_text(std::string_view text);

// Non-overlapping occurrences of the term in the text, searched left to right.
uint64_t count_occurrences(std::string_view text, std::string_view term);

// The windows of WINDOW_CHARS characters of the text, each scored against the terms; those
// that match at least once become passages of `source`, in window order.
void score_windows(std::string_view text, const std::vector<std::string>& terms, const std::string& source,
                   std::vector<Passage>& passages);

}  // namespace grounding
}  // namespace publish
