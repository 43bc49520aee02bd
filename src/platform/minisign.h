// Minisign signatures checked with libsodium: the prehashed ("ED", BLAKE2b-512 of the file) and
// the legacy ("Ed", the file itself) forms, and the global signature over the trusted comment.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace platform {

// Standard base64 (with padding); an error for any other character.
std::expected<std::string, std::string> base64_decode(std::string_view text);

// Checks `signature_file` (the whole text of a .minisig file) for `data` against
// `public_key_file` (the whole text of a minisign .pub file). Gives the trusted comment.
std::expected<std::string, std::string> minisign_verify(std::string_view public_key_file,
                                                        std::string_view signature_file, std::string_view data);

}  // namespace platform
