/*
 * Builds the quoted value byte by byte: a"b becomes "a\"b", and an empty text becomes two quotes.
 */
#include "platform/curl_config.h"

namespace platform {

std::string curl_config_value(std::string_view text) {
  std::string quoted = "\"";
  for (char c : text) {
    switch (c) {
      case '"': quoted += "\\\""; break;
      case '\\': quoted += "\\\\"; break;
      case '\n': quoted += "\\n"; break;
      case '\r': quoted += "\\r"; break;
      case '\t': quoted += "\\t"; break;
      // Other bytes, UTF-8 sequences included, pass unchanged.
      default: quoted.push_back(c);
    }
  }
  return quoted + "\"";
}

}  // namespace platform
