#include "publish/builder/white_space.h"

namespace publish::white_space {
namespace {

// The code points of Unicode's White_Space property.
bool is_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Length in bytes of the white-space character that starts at `at`, or 0 when none does.
size_t space_at(std::string_view text, size_t at) {
  auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  unsigned char first = byte(at);
  if (first < 0x80) return is_space(first) ? 1 : 0;
  size_t length = first >= 0xE0 ? 3 : first >= 0xC0 ? 2 : 0;
  if (length == 0 || first >= 0xF0 || at + length > text.size()) return 0;
  char32_t c = first & (length == 2 ? 0x1F : 0x0F);
  for (size_t i = 1; i < length; ++i) {
    if ((byte(at + i) & 0xC0) != 0x80) return 0;
    c = (c << 6) | (byte(at + i) & 0x3F);
  }
  return is_space(c) ? length : 0;
}

// Length in bytes of the white-space character that ends just before `end`, or 0.
size_t space_before(std::string_view text, size_t end) {
  for (size_t length = 1; length <= 3 && length <= end; ++length) {
    if (space_at(text, end - length) == length) return length;
  }
  return 0;
}

}  // namespace

std::string_view trim(std::string_view text) {
  size_t start = 0;
  while (start < text.size()) {
    size_t n = space_at(text, start);
    if (n == 0) break;
    start += n;
  }
  size_t end = text.size();
  while (end > start) {
    size_t n = space_before(text, end);
    if (n == 0) break;
    end -= n;
  }
  return text.substr(start, end - start);
}

std::vector<std::string_view> words(std::string_view text) {
  std::vector<std::string_view> found;
  size_t at = 0, word_start = 0;
  while (at < text.size()) {
    size_t n = space_at(text, at);
    if (n == 0) {
      ++at;
      continue;
    }
    if (at > word_start) found.push_back(text.substr(word_start, at - word_start));
    at += n;
    word_start = at;
  }
  if (at > word_start) found.push_back(text.substr(word_start, at - word_start));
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
