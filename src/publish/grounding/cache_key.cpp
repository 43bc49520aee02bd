/*
 * Names cache files after the document they belong to. The path, modification time and size form
 * the key, so a change to any of them leads to another file, and the key's hash in decimal is the
 * name. The hash has a fixed key, so names stay the same between runs.
 */
#include "publish/grounding/cache_key.h"

#include "platform/text.h"

namespace publish::grounding {
namespace {

// b must be 1 to 63: with 0 the right shift would be by 64, which is undefined.
constexpr uint64_t rotl(uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

struct SipState {
  // The initial state for the key (0, 0).
  uint64_t v0 = 0x736f6d6570736575ULL;
  uint64_t v1 = 0x646f72616e646f6dULL;
  uint64_t v2 = 0x6c7967656e657261ULL;
  uint64_t v3 = 0x7465646279746573ULL;

  void round() {
    v0 += v1;
    v1 = rotl(v1, 13);
    v1 ^= v0;
    v0 = rotl(v0, 32);
    v2 += v3;
    v3 = rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = rotl(v1, 17);
    v1 ^= v2;
    v2 = rotl(v2, 32);
  }
  void absorb(uint64_t m) {  // one compression round per word: the "1" of SipHash-1-3
    v3 ^= m;
    round();
    v0 ^= m;
  }
  uint64_t finish() {  // three finalization rounds: the "3"
    v2 ^= 0xff;
    round();
    round();
    round();
    return v0 ^ v1 ^ v2 ^ v3;
  }
};

uint64_t little_endian_word(const unsigned char* bytes, size_t count) {
  uint64_t word = 0;
  for (size_t i = 0; i < count; ++i) word |= static_cast<uint64_t>(bytes[i]) << (8 * i);
  return word;
}

}  // namespace

uint64_t cache_hash(std::string_view text) {
  std::string message(text);
  // This byte is part of the hashed message and counts in its length; dropping it would change
  // every file name.
  message.push_back('\xFF');
  const auto* bytes = reinterpret_cast<const unsigned char*>(message.data());
  size_t length = message.size();
  SipState state;
  // A text of 19 bytes makes 20 here: two whole words, then four bytes with the length 20 in the
  // top byte. At most seven bytes remain, so that byte is free.
  size_t whole = length - length % 8;
  for (size_t at = 0; at < whole; at += 8) state.absorb(little_endian_word(bytes + at, 8));
  uint64_t last = little_endian_word(bytes + whole, length - whole) | (static_cast<uint64_t>(length & 0xff) << 56);
  state.absorb(last);
  return state.finish();
}

std::string cache_key(const std::filesystem::path& document, uint64_t mtime, uint64_t size) {
  return platform::utf8_lossy(document.native()) + "|" + std::to_string(mtime) + "|" + std::to_string(size);
}

std::string cache_file_name(std::string_view key) { return std::to_string(cache_hash(key)) + ".txt"; }

}  // namespace publish::grounding
