// The system's opener: hands an address or a file to the desktop (xdg-open on Linux,
// open on macOS), chosen here and nowhere else.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace platform {

// The opener program of this system.
const char* opener_program();

// Starts the opener on the argument with output discarded, and does not wait for it.
// A failure to start it is ignored.
void open_url(const std::string& url);

// Shows the folder that holds `item` (an absolute path to something that exists) in the file
// manager, through the opener; the opener has no way to point at the item itself.
std::expected<void, std::string> reveal_item(const std::filesystem::path& item);

}  // namespace platform
