/*
 * Checks two Ed25519 signatures with one public key: the first over the data or its digest, the
 * second over the first signature joined to the trusted comment. Both files are split into lines,
 * and key_line decodes the base64 ones to an exact size, so the fixed offsets used afterwards stay
 * in range. Each failure returns at once with its own text, and the trusted comment is given out
 * only after both checks pass.
 */
#include "platform/minisign.h"

#include <array>
#include <vector>

#include <sodium.h>

namespace platform {
namespace {

constexpr std::size_t KEY_ID = 8;
constexpr std::string_view TRUSTED_PREFIX = "trusted comment: ";

// The lines of a text, without their line ends ("\n" or "\r\n").
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  // The lines are views into `text`, which must outlive them. A final line feed adds no empty
  // line: "a\n" gives one line, "a\n\nb" three.
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

// The base64 line after the comment line of a minisign file, decoded to exactly `size` bytes.
std::expected<std::string, std::string> key_line(const std::vector<std::string_view>& lines, std::size_t at,
                                                 std::size_t size, const std::string& what) {
  if (lines.size() <= at) return std::unexpected(what + " is incomplete");
  auto bytes = base64_decode(lines[at]);
  if (!bytes || bytes->size() != size) return std::unexpected(what + " is malformed");
  return bytes;
}

}  // namespace

std::expected<std::string, std::string> base64_decode(std::string_view text) {
  static constexpr std::string_view ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  unsigned value = 0;
  int bits = 0;
  std::size_t padding = 0;
  for (char c : text) {
    if (c == '=') {
      ++padding;
      continue;
    }
    std::size_t at = ALPHABET.find(c);
    if (at == std::string_view::npos || padding > 0) return std::unexpected("invalid base64 text");
    // Old bits may run off the top of `value`, since only the low `bits` are still unread. For
    // "TWE=", T (19) and W (22) make 1238 with 12 bits; shifted right by 4 that is 77, "M", and 4
    // bits wait for the next character.
    value = (value << 6) | unsigned(at);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += char((value >> bits) & 0xFF);
    }
  }
  // Padding counts towards the multiple of four, so "TWE=" passes, "TWE" fails, and "T===" fails
  // for its three signs.
  if (padding > 2 || (text.size() % 4) != 0) return std::unexpected("invalid base64 text");
  return out;
}

std::expected<std::string, std::string> minisign_verify(std::string_view public_key_file,
                                                        std::string_view signature_file, std::string_view data) {
  if (sodium_init() < 0) return std::unexpected("the signature library cannot start");
  // The decoded key is 2 bytes of algorithm, 8 of key id and 32 of key, 42 in all. The comment
  // line before it is skipped unread.
  auto key = key_line(lines_of(public_key_file), 1, 2 + KEY_ID + crypto_sign_PUBLICKEYBYTES, "the public key");
  if (!key) return std::unexpected(key.error());
  if (key->substr(0, 2) != "Ed") return std::unexpected("the public key is not an Ed25519 minisign key");

  auto lines = lines_of(signature_file);
  auto signature = key_line(lines, 1, 2 + KEY_ID + crypto_sign_BYTES, "the signature");
  if (!signature) return std::unexpected(signature.error());
  auto global = key_line(lines, 3, crypto_sign_BYTES, "the signature");
  if (!global) return std::unexpected(global.error());
  if (!lines[2].starts_with(TRUSTED_PREFIX)) return std::unexpected("the signature has no trusted comment");
  std::string_view trusted = lines[2].substr(TRUSTED_PREFIX.size());

  std::string algorithm = signature->substr(0, 2);
  if (algorithm != "Ed" && algorithm != "ED") return std::unexpected("the signature's algorithm is not supported");
  // The ids only tell a wrong key from a bad signature in the error text; the proof is the
  // verification below.
  if (signature->substr(2, KEY_ID) != key->substr(2, KEY_ID)) {
    return std::unexpected("the signature was made with another key than the update key");
  }
  const auto* public_key = reinterpret_cast<const unsigned char*>(key->data() + 2 + KEY_ID);
  const auto* sig = reinterpret_cast<const unsigned char*>(signature->data() + 2 + KEY_ID);

  // The prehashed form signs the BLAKE2b-512 digest of the file, the legacy form the file.
  std::array<unsigned char, crypto_generichash_BYTES_MAX> digest{};
  const auto* message = reinterpret_cast<const unsigned char*>(data.data());
  std::size_t message_size = data.size();
  if (algorithm == "ED") {
    crypto_generichash(digest.data(), digest.size(), message, message_size, nullptr, 0);
    message = digest.data();
    message_size = digest.size();
  }
  if (crypto_sign_verify_detached(sig, message, message_size, public_key) != 0) {
    return std::unexpected("the signature does not match the downloaded archive");
  }
  // The second signature covers the 64 raw bytes of the first, without algorithm and key id, then
  // the comment without its prefix.
  std::string signed_comment = std::string(reinterpret_cast<const char*>(sig), crypto_sign_BYTES) + std::string(trusted);
  if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(global->data()),
                                  reinterpret_cast<const unsigned char*>(signed_comment.data()),
                                  signed_comment.size(), public_key) != 0) {
    return std::unexpected("the signature's trusted comment does not match");
  }
  return std::string(trusted);
}

}  // namespace platform
