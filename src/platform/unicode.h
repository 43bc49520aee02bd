// Unicode properties and case mapping of UTF-8 text, as the Unicode character database
// defines them (through ICU).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace platform {

// The full lower-case mapping of the text (context-free locale rules: one character may
// become several, and a final capital sigma becomes a final small sigma).
std::string to_lower(std::string_view utf8);

// The White_Space property.
bool is_white_space(char32_t c);
// Alphabetic, or a number of the general category Nd, Nl or No.
bool is_alphanumeric(char32_t c);

// Decodes the character at `at` and moves past it. An ill-formed sequence gives U+FFFD and
// moves past its longest well-formed start (never less than one byte).
char32_t next_char(std::string_view utf8, size_t& at);

// The text without the white space at its two ends.
std::string_view trim_white(std::string_view utf8);
// How many characters (Unicode scalar values) the text holds.
size_t char_count(std::string_view utf8);
// The start of the text up to `count` characters (all of it when it is shorter).
std::string_view first_chars(std::string_view utf8, size_t count);
// How many characters of the text are not white space.
size_t count_non_white(std::string_view utf8);

}  // namespace platform
