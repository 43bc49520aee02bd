// Putting an earlier version of a project's page back, all or nothing.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace publish {

// Writes the page as the project's index.html and commits the folder with the message. Either
// both happen, or nothing changes: the page as it was (committed or not) stays, and so do the
// repository's index and history, also on a full disk. A version that is already the current
// page has nothing to commit and counts as restored.
bool restore_page(const std::filesystem::path& folder, const std::string& page, std::string_view message);

}  // namespace publish
