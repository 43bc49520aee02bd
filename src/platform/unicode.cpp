/*
 * Lower-casing, classifying and measuring UTF-8 text, with ASCII settled by plain comparisons and
 * the rest left to ICU. The scans keep a byte offset that next_char moves on by one character, so
 * an ill-formed sequence counts as one U+FFFD, which is not white space. Callers must keep that
 * offset below the text's size.
 */
#include "platform/unicode.h"

#include <algorithm>

#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace platform {
namespace {

bool all_ascii(std::string_view text) {
  for (unsigned char c : text) {
    if (c >= 0x80) return false;
  }
  return true;
}

}  // namespace

std::string to_lower(std::string_view utf8) {
  if (all_ascii(utf8)) {
    std::string lower(utf8);
    for (char& c : lower) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return lower;
  }
  std::string lower;
  lower.reserve(utf8.size());
  icu::StringByteSink<std::string> sink(&lower);
  UErrorCode status = U_ZERO_ERROR;
  // The empty locale is the root locale, so the result does not depend on the user's language
  // settings.
  icu::CaseMap::utf8ToLower("", 0, icu::StringPiece(utf8.data(), static_cast<int32_t>(utf8.size())), sink,
                            nullptr, status);
  // On failure the text comes back unchanged rather than cut short.
  if (U_FAILURE(status)) return std::string(utf8);
  return lower;
}

// Only character positions carry over, not byte offsets: the Kelvin sign U+212A takes three bytes
// and its lower case "k" one.
std::optional<std::string> to_lower_by_character(std::string_view utf8) {
  std::string lower;
  lower.reserve(utf8.size());
  for (size_t at = 0; at < utf8.size();) {
    auto byte = static_cast<unsigned char>(utf8[at]);
    if (byte < 0x80) {
      lower += (byte >= 'A' && byte <= 'Z') ? static_cast<char>(byte - 'A' + 'a') : static_cast<char>(byte);
      ++at;
      continue;
    }
    char32_t c = next_char(utf8, at);
    // Outside these two, the full mapping of the root locale is the simple one-to-one mapping.
    if (c == 0x0130 || c == 0x03A3) return std::nullopt;
    UChar32 mapped = u_tolower(static_cast<UChar32>(c));
    uint8_t encoded[U8_MAX_LENGTH];
    int32_t length = 0;
    // This macro checks no bounds; the buffer holds the longest encoding, and `length` starts at 0
    // for each character.
    U8_APPEND_UNSAFE(encoded, length, mapped);
    lower.append(reinterpret_cast<const char*>(encoded), static_cast<size_t>(length));
  }
  return lower;
}

bool is_white_space(char32_t c) {
  if (c < 0x80) return c == ' ' || (c >= 0x09 && c <= 0x0D);
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE);
}

bool is_alphanumeric(char32_t c) {
  if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  auto code = static_cast<UChar32>(c);
  if (u_hasBinaryProperty(code, UCHAR_ALPHABETIC)) return true;
  auto category = u_charType(code);
  // Catches numbers that are not Alphabetic, such as the digits and U+00BD (one half).
  return category == U_DECIMAL_DIGIT_NUMBER || category == U_LETTER_NUMBER || category == U_OTHER_NUMBER;
}

char32_t next_char_slow(std::string_view utf8, size_t& at) {
  // ICU's U8_NEXT stops an ill-formed sequence after its longest well-formed start, which is
  // the usual rule for placing replacement characters. It indexes with 32-bit numbers, so it
  // sees only the next four bytes.
  const auto* bytes = reinterpret_cast<const uint8_t*>(utf8.data() + at);
  auto length = static_cast<int32_t>(std::min<size_t>(utf8.size() - at, 4));
  int32_t taken = 0;
  UChar32 c;
  U8_NEXT(bytes, taken, length, c);
  // `taken` counts from the old `at`. For E2 82 41 it is 2, so the next call starts at "A".
  at += static_cast<size_t>(taken);
  return c < 0 ? U'\uFFFD' : static_cast<char32_t>(c);
}

std::string_view trim_white(std::string_view utf8) {
  size_t begin = 0;
  while (begin < utf8.size()) {
    // Decoding moves a copy, so `begin` stays on the first character that is not white.
    size_t next = begin;
    if (!is_white_space(next_char(utf8, next))) break;
    begin = next;
  }
  size_t end = utf8.size();
  while (end > begin) {
    // Step back over one character: U8_PREV looks at most four bytes back.
    size_t floor = end - std::min<size_t>(end - begin, 4);
    const auto* bytes = reinterpret_cast<const uint8_t*>(utf8.data() + floor);
    auto at = static_cast<int32_t>(end - floor);
    UChar32 c;
    U8_PREV(bytes, 0, at, c);
    // Ill-formed bytes at the end are kept, as they are at the start.
    if (c < 0 || !is_white_space(static_cast<char32_t>(c))) break;
    end = floor + static_cast<size_t>(at);
  }
  return utf8.substr(begin, end - begin);
}

size_t char_count(std::string_view utf8) {
  size_t count = 0;
  for (size_t at = 0; at < utf8.size(); ++count) next_char(utf8, at);
  return count;
}

std::string_view first_chars(std::string_view utf8, size_t count) {
  size_t at = 0;
  // Whole characters are stepped over, so the cut never splits a well-formed sequence; a count of
  // 0 gives an empty view.
  for (size_t taken = 0; taken < count && at < utf8.size(); ++taken) next_char(utf8, at);
  return utf8.substr(0, at);
}

size_t count_non_white(std::string_view utf8) {
  size_t count = 0;
  for (size_t at = 0; at < utf8.size();) {
    if (!is_white_space(next_char(utf8, at))) ++count;
  }
  return count;
}

}  // namespace platform
