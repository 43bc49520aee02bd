// Lines of a curl config (read with "-K"), the way secrets and headers reach curl without
// appearing on its command line.
#pragma once

#include <string>
#include <string_view>

namespace platform {

// The text as a double-quoted config value: quote, backslash and the line breaks and tab
// escaped, so curl reads back exactly these bytes and a value can never end its line early.
std::string curl_config_value(std::string_view text);

}  // namespace platform
