// The snapshot the user asks for: commit what changed and, once a GitLab account is linked,
// create the project on GitLab at its first snapshot and push to it.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace publish {

// "clean" when nothing changed, "saved" after a commit, or the error text. GitLab steps never
// make it fail.
std::expected<std::string, std::string> snapshot(const std::filesystem::path& dir);

}  // namespace publish
