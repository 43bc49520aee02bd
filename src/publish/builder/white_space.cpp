/*
 * Cuts UTF-8 text into words that are views into the caller's text, which must outlive them;
 * first_words copies them.
 */
#include "publish/builder/white_space.h"

#include "platform/unicode.h"

namespace publish::white_space {

std::vector<std::string_view> words(std::string_view text) {
  std::vector<std::string_view> found;
  size_t at = 0, word_start = 0;
  while (at < text.size()) {
    size_t char_start = at;
    if (!platform::is_white_space(platform::next_char(text, at))) continue;
    // In "a  b" the second blank has char_start 2 and word_start 2, so no empty word is added.
    if (char_start > word_start) found.push_back(text.substr(word_start, char_start - word_start));
    word_start = at;
  }
  if (text.size() > word_start) found.push_back(text.substr(word_start));
  return found;
}

std::string first_words(std::string_view text, size_t count) {
  std::string joined;
  auto all = words(text);
  for (size_t i = 0; i < all.size() && i < count; ++i) {
    if (i > 0) joined += ' ';
    joined += all[i];
  }
  return joined;
}

}  // namespace publish::white_space
