#include "platform/semver.h"

#include <algorithm>
#include <charconv>

namespace platform {
namespace {

bool identifier_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// Dot-separated, non-empty identifiers of [0-9A-Za-z-].
bool valid_identifiers(std::string_view text) {
  if (text.empty()) return false;
  size_t start = 0;
  while (true) {
    size_t dot = text.find('.', start);
    std::string_view part = text.substr(start, dot == std::string_view::npos ? dot : dot - start);
    if (part.empty() || !std::ranges::all_of(part, identifier_char)) return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

std::expected<std::uint64_t, std::string> number(std::string_view part, std::string_view text) {
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
  bool leading_zero = part.size() > 1 && part[0] == '0';
  if (part.empty() || ec != std::errc() || end != part.data() + part.size() || leading_zero) {
    return std::unexpected("not a semantic version: " + std::string(text));
  }
  return value;
}

}  // namespace

std::string SemVer::text() const {
  std::string out = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  if (!pre.empty()) out += "-" + pre;
  if (!build.empty()) out += "+" + build;
  return out;
}

std::expected<SemVer, std::string> parse_semver(std::string_view text) {
  SemVer version;
  std::string_view core = text;
  if (auto plus = core.find('+'); plus != std::string_view::npos) {
    version.build = core.substr(plus + 1);
    if (!valid_identifiers(version.build)) return std::unexpected("not a semantic version: " + std::string(text));
    core = core.substr(0, plus);
  }
  if (auto dash = core.find('-'); dash != std::string_view::npos) {
    version.pre = core.substr(dash + 1);
    if (!valid_identifiers(version.pre)) return std::unexpected("not a semantic version: " + std::string(text));
    core = core.substr(0, dash);
  }
  auto first = core.find('.');
  auto second = first == std::string_view::npos ? first : core.find('.', first + 1);
  if (second == std::string_view::npos) return std::unexpected("not a semantic version: " + std::string(text));
  auto major = number(core.substr(0, first), text);
  auto minor = number(core.substr(first + 1, second - first - 1), text);
  auto patch = number(core.substr(second + 1), text);
  if (!major) return std::unexpected(major.error());
  if (!minor) return std::unexpected(minor.error());
  if (!patch) return std::unexpected(patch.error());
  version.major = *major;
  version.minor = *minor;
  version.patch = *patch;
  return version;
}

}  // namespace platform
