// Semantic versions (major.minor.patch, optional pre-release and build metadata).
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace platform {

struct SemVer {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::string pre;    // pre-release identifiers after "-", or empty
  std::string build;  // build metadata after "+", or empty
  std::string text() const;
};

std::expected<SemVer, std::string> parse_semver(std::string_view text);

// Precedence of two versions: negative, zero or positive as `a` is lower, equal or higher.
// Build metadata plays no part; a pre-release is lower than its release.
int compare_versions(const SemVer& a, const SemVer& b);

}  // namespace platform
