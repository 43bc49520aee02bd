// Text checks the standard library lacks.
#pragma once

#include <string>
#include <string_view>

namespace platform {

// True when the bytes are well-formed UTF-8 (no overlongs, surrogates or values past U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// The bytes as UTF-8 text, every ill-formed sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// The first `count` characters of UTF-8 text (a byte that starts no character counts as one).
std::string_view first_chars(std::string_view text, size_t count);

}  // namespace platform
