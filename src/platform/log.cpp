/*
 * Each log line is put together in full and then handed over in one write_all call; log_line does
 * no escaping itself.
 */
#include "platform/log.h"

#include <cstdio>
#include <unistd.h>

#include "platform/files.h"

namespace platform {

void log_line(std::string_view text) {
  std::string line = "[sorvanel] ";
  line.append(text);
  line.push_back('\n');
  write_all(STDERR_FILENO, line);
}

std::string escape_controls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // Unsigned, so that the bytes of UTF-8 text from 0x80 up do not turn negative, pass as controls
  // and get escaped.
  for (unsigned char c : text) {
    switch (c) {
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char hex[5];
          std::snprintf(hex, sizeof hex, "\\x%02x", c);
          out += hex;
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  return out;
}

}  // namespace platform
