// Standard Base64 (RFC 4648: "+" and "/", "=" padding required), decoded strictly.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace publish::grounding {

// The decoded bytes; none when the text is not canonical padded Base64: a length that is not
// a multiple of 4, a character outside the alphabet (white space included), padding anywhere
// but at the end, or leftover bits that are not zero.
std::optional<std::string> decode_base64(std::string_view text);

}  // namespace publish::grounding
