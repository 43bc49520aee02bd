/*
 * Hashes the bytes with one OpenSSL call and returns raw binary, not hex text.
 */
#include "platform/digest.h"

#include <openssl/sha.h>

namespace platform {

std::string sha256(std::string_view bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  // The explicit length keeps zero bytes within the digest.
  return std::string(reinterpret_cast<const char*>(digest), sizeof digest);
}

}  // namespace platform
