// The system's opener: hands an address or a file to the desktop (xdg-open on Linux,
// open on macOS), chosen here and nowhere else.
#pragma once

#include <string>

namespace platform {

// The opener program of this system.
const char* opener_program();

// Starts the opener on the argument with output discarded, and does not wait for it.
// A failure to start it is ignored.
void open_url(const std::string& url);

}  // namespace platform
