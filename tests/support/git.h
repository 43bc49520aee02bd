// Running the real git in a test's folders.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace test_support {

// Runs git in the folder and gives its standard output ("" when it fails to start).
std::string git(const std::filesystem::path& dir, std::vector<std::string> args);

// The number of commits reachable from HEAD (0 without a repository or commit).
int commit_count(const std::filesystem::path& dir);

}  // namespace test_support
