// Secrets made by the program: random bytes from the kernel, written as hexadecimal digits.
#pragma once

#include <cstddef>
#include <string>

namespace platform {

// `bytes` random bytes as 2 * `bytes` lower-case hexadecimal digits. Aborts when the kernel
// gives no randomness: a guessable secret must never be handed out.
std::string random_hex(std::size_t bytes);

}  // namespace platform
