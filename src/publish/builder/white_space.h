// The words of a request: split at Unicode white space.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace publish::white_space {

// The words of the text, split at runs of Unicode white space; empty words are dropped.
std::vector<std::string_view> words(std::string_view text);

// The first `count` words joined with one blank each.
std::string first_words(std::string_view text, size_t count);

}  // namespace publish::white_space
