/*
 * Turns a request into search terms and ranks the parts of documents in which they occur. The
 * terms from grounding_terms go to score_windows, which cuts a document into windows, adds up
 * count_occurrences over the terms and appends the windows that match; sort_passages then orders
 * the windows of all documents together. Matching compares bytes, so request and document are both
 * lower-cased first.
 */
#include "publish/grounding/passages.h"

#include <algorithm>

#include "platform/unicode.h"

namespace publish {

std::vector<std::string> grounding_terms(std::string_view text) {
  std::string lower = platform::to_lower(text);
  std::string_view view(lower);
  std::vector<std::string> terms;
  size_t run_start = 0;
  size_t at = 0;
  auto close_run = [&](size_t end) {
    // The length is in bytes of the lower-cased text: "The Q3 plan" gives "the" and "plan", while
    // "q3" with its 2 bytes is left out. Two separators in a row close an empty run, which this
    // test also drops.
    if (end - run_start >= 3) terms.emplace_back(view.substr(run_start, end - run_start));
  };
  while (at < view.size()) {
    size_t start = at;
    if (!platform::is_alphanumeric(platform::next_char(view, at))) {
      close_run(start);
      run_start = at;
    }
  }
  // The last run has no separator after it to close it.
  close_run(view.size());
  return terms;
}

void sort_passages(std::vector<Passage>& passages) {
  std::stable_sort(passages.begin(), passages.end(),
                   [](const Passage& a, const Passage& b) { return a.score > b.score; });
}

namespace grounding {

std::string normalize_text(std::string_view text) {
  std::string normalized;
  normalized.reserve(text.size());
  bool in_word = false;
  size_t word_start = 0;
  auto end_word = [&](size_t end) {
    if (!in_word) return;
    // The blank goes before each word but the first, so white space at either end leaves nothing:
    // "  a \n b " becomes "a b".
    if (!normalized.empty()) normalized += ' ';
    normalized.append(text.substr(word_start, end - word_start));
    in_word = false;
  };
  for (size_t at = 0; at < text.size();) {
    size_t start = at;
    if (platform::is_white_space(platform::next_char(text, at))) {
      end_word(start);
    } else if (!in_word) {
      in_word = true;
      word_start = start;
    }
  }
  end_word(text.size());
  return normalized;
}

uint64_t count_occurrences(std::string_view text, std::string_view term) {
  // find() looks for the first byte with memchr, which beats a skip-table search on the short
  // terms of a request.
  if (term.empty()) return 0;
  uint64_t count = 0;
  // The search goes on behind the whole match, so "aa" is found twice in "aaaa" and once in "aaa".
  // An empty term would never move it forward, hence the test above.
  for (size_t at = text.find(term); at != std::string_view::npos; at = text.find(term, at + term.size())) ++count;
  return count;
}

void score_windows(std::string_view text, const std::vector<std::string>& terms, const std::string& source,
                   std::vector<Passage>& passages) {
  // Lower-casing the whole text once is much quicker than window by window, and gives the
  // same windows whenever every character maps to exactly one.
  auto lower_text = platform::to_lower_by_character(text);
  std::string_view lower_rest = lower_text ? std::string_view(*lower_text) : std::string_view();
  while (!text.empty()) {
    std::string_view window = platform::first_chars(text, WINDOW_CHARS);
    text.remove_prefix(window.size());
    std::string lower_copy;
    std::string_view lower;
    if (lower_text) {
      // Both texts advance by the same number of characters, not bytes, because a character's
      // lower-case form can have another byte length.
      lower = platform::first_chars(lower_rest, WINDOW_CHARS);
      lower_rest.remove_prefix(lower.size());
    } else {
      lower_copy = platform::to_lower(window);
      lower = lower_copy;
    }
    uint64_t score = 0;
    // With the terms "plan", "plan", "cost", a window holding "plan" twice and "cost" once scores
    // 2 + 2 + 1 = 5. Terms also match inside longer words, as "plan" does in "planet".
    for (const auto& term : terms) score += count_occurrences(lower, term);
    if (score > 0) passages.push_back(Passage{source, std::string(window), score});
  }
}

}  // namespace grounding
}  // namespace publish
