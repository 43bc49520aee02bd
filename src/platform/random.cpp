/*
 * Fills a buffer from the kernel's random source and spells each byte as two digits, high half
 * first: 0xaf becomes "af".
 */
#include "platform/random.h"

#include <cerrno>
#include <cstdlib>
#include <sys/random.h>
#include <vector>

namespace platform {

std::string random_hex(std::size_t bytes) {
  std::vector<unsigned char> random(bytes);
  std::size_t done = 0;
  while (done < bytes) {
    // The kernel may give fewer bytes than asked, so each round goes on behind those already
    // there.
    ssize_t n = getrandom(random.data() + done, bytes - done, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) std::abort();
    done += static_cast<std::size_t>(n);
  }
  static const char digits[] = "0123456789abcdef";
  std::string text;
  text.reserve(bytes * 2);
  for (unsigned char b : random) {
    text.push_back(digits[b >> 4]);
    text.push_back(digits[b & 0xf]);
  }
  return text;
}

}  // namespace platform
