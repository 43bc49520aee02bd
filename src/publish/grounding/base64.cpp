/*
 * Decodes Base64 through a lookup table built at compile time, collecting six bits per digit and
 * emitting a byte whenever eight are held.
 */
#include "publish/grounding/base64.h"

#include <array>
#include <cstdint>

namespace publish::grounding {
namespace {

constexpr int8_t INVALID = -1;

constexpr std::array<int8_t, 256> make_table() {
  std::array<int8_t, 256> table{};
  table.fill(INVALID);
  constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (size_t i = 0; i < alphabet.size(); ++i) table[static_cast<unsigned char>(alphabet[i])] = static_cast<int8_t>(i);
  return table;
}

constexpr auto TABLE = make_table();

}  // namespace

std::optional<std::string> decode_base64(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  size_t padding = 0;
  if (!text.empty() && text.back() == '=') padding = text.size() >= 2 && text[text.size() - 2] == '=' ? 2 : 1;
  // Only the trailing padding is cut off; "=" anywhere else is not in the table and is rejected as
  // a digit.
  std::string_view digits = text.substr(0, text.size() - padding);

  std::string bytes;
  bytes.reserve(text.size() / 4 * 3);
  uint32_t bits = 0;
  int held = 0;
  for (unsigned char c : digits) {
    int8_t value = TABLE[c];
    if (value == INVALID) return std::nullopt;
    bits = (bits << 6) | static_cast<uint32_t>(value);
    held += 6;
    // "TQ==" holds 12 bits, 19 * 64 + 16 = 1232: the byte is 1232 >> 4 = 77, "M", and the four
    // bits left are zero.
    if (held >= 8) {
      held -= 8;
      bytes.push_back(static_cast<char>((bits >> held) & 0xFF));
    }
  }
  // What is left over must be the zero fill of the last group.
  if ((bits & ((1u << held) - 1)) != 0) return std::nullopt;
  return bytes;
}

}  // namespace publish::grounding
