// Putting an earlier version of a project's page back, all or nothing.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace publish {

// Writes the page as the project's index.html and commits the folder with the message. When the
// current page holds an edit that no commit has, the folder is first committed as it is with
// `kept_message`, so the edit stays in the history. The restore itself is all or nothing: the
// page is written and committed, or the page as it was stays, and so does the repository's
// index and history (but for that first commit), also on a full disk. A version that is
// already the current page has nothing to commit and counts as restored.
bool restore_page(const std::filesystem::path& folder, const std::string& page, std::string_view message,
                  std::string_view kept_message);

}  // namespace publish
