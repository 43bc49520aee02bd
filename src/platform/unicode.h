// Unicode properties and case mapping of UTF-8 text, as the Unicode character database
// defines them (through ICU).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

// The full lower-case mapping of the text (context-free locale rules: one character may
// become several, and a final capital sigma becomes a final small sigma).
std::string to_lower(std::string_view utf8);

// The same mapping, made character by character, when the text holds no character whose
// lower case depends on its neighbours or is longer than one character (capital sigma, capital
// I with dot above); none otherwise. Character k of the result is then the lower case of
// character k of the text, so positions counted in characters carry over.
std::optional<std::string> to_lower_by_character(std::string_view utf8);

// The White_Space property.
bool is_white_space(char32_t c);
// Alphabetic, or a number of the general category Nd, Nl or No.
bool is_alphanumeric(char32_t c);

// Decodes the character at `at` and moves past it. An ill-formed sequence gives U+FFFD and
// moves past its longest well-formed start (never less than one byte). ASCII is decoded inline
// because every text scan of the program goes through here.
char32_t next_char_slow(std::string_view utf8, size_t& at);  // the character at `at` is not ASCII
inline char32_t next_char(std::string_view utf8, size_t& at) {
  auto byte = static_cast<unsigned char>(utf8[at]);
  if (byte >= 0x80) return next_char_slow(utf8, at);
  ++at;
  return byte;
}

// The text without the white space at its two ends.
std::string_view trim_white(std::string_view utf8);
// How many characters (Unicode scalar values) the text holds.
size_t char_count(std::string_view utf8);
// The start of the text up to `count` characters (all of it when it is shorter).
std::string_view first_chars(std::string_view utf8, size_t count);
// How many characters of the text are not white space.
size_t count_non_white(std::string_view utf8);

}  // namespace platform
