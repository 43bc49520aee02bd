/*
 * Two separate ways through UTF-8 bytes, one to judge them and one to repair them. The check
 * decodes each sequence to its number and tests that number, giving up at the first fault. The
 * repair goes by byte ranges alone: a helper measures the sequence at a position, and the loop
 * copies it or puts U+FFFD in its place.
 */
#include "platform/text.h"

namespace platform {

bool is_valid_utf8(std::string_view bytes) {
  size_t i = 0;
  while (i < bytes.size()) {
    unsigned char lead = static_cast<unsigned char>(bytes[i]);
    size_t length;
    char32_t value;
    if (lead < 0x80) {
      ++i;
      continue;
    } else if ((lead & 0xE0) == 0xC0) {
      length = 2;
      value = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
      length = 3;
      value = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
      length = 4;
      value = lead & 0x07;
    } else {
      return false;
    }
    if (i + length > bytes.size()) return false;
    for (size_t k = 1; k < length; ++k) {
      unsigned char next = static_cast<unsigned char>(bytes[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      value = (value << 6) | (next & 0x3F);
    }
    // Indexed by length: the least number that needs that many bytes. C0 80 decodes to 0, below
    // 0x80, so it is refused as overlong; ED A0 80 decodes to 0xD800, a surrogate.
    static constexpr char32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (value < smallest[length] || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return false;
    i += length;
  }
  return true;
}

}  // namespace platform

namespace platform {
namespace {

// Length of the well-formed sequence at `i`, or 0; `taken` is how many bytes an ill-formed one
// spans (its maximal valid prefix, at least one byte), so one bad sequence gives one U+FFFD.
size_t sequence_at(std::string_view bytes, size_t i, size_t& taken) {
  unsigned char lead = static_cast<unsigned char>(bytes[i]);
  taken = 1;
  if (lead < 0x80) return 1;
  size_t length;
  unsigned char low = 0x80, high = 0xBF;  // the range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    // Narrowing the second byte shuts out overlongs (after E0, F0), surrogates (ED) and values
    // past U+10FFFF (F4) without decoding.
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  for (size_t k = 1; k < length; ++k) {
    if (i + k >= bytes.size()) return 0;
    unsigned char next = static_cast<unsigned char>(bytes[i + k]);
    bool fits = k == 1 ? (next >= low && next <= high) : (next & 0xC0) == 0x80;
    if (!fits) return 0;
    // For E2 82 41 this reaches 2 before 41 fails, so the caller writes one U+FFFD and goes on at
    // "A".
    taken = k + 1;
  }
  return length;
}

}  // namespace

std::string utf8_lossy(std::string_view bytes) {
  std::string text;
  text.reserve(bytes.size());
  size_t i = 0;
  while (i < bytes.size()) {
    size_t taken = 1;
    size_t length = sequence_at(bytes, i, taken);
    if (length > 0) {
      text.append(bytes.substr(i, length));
      i += length;
    } else {
      text.append("\xEF\xBF\xBD");
      i += taken;
    }
  }
  return text;
}

}  // namespace platform
