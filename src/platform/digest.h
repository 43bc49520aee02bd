// Cryptographic digests.
#pragma once

#include <string>
#include <string_view>

namespace platform {

// The SHA-256 digest of the bytes: 32 raw bytes.
std::string sha256(std::string_view bytes);

}  // namespace platform
