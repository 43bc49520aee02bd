/*
 * Reads, writes and orders semantic versions. Parsing cuts the text from the right, first the
 * build part, then the pre-release, and what remains must be three numbers; any failure gives an
 * error quoting the whole text. Comparing goes by the numbers first, then by the pre-release
 * identifiers one by one, and leaves the build part out.
 */
#include "platform/semver.h"

#include <algorithm>
#include <charconv>
#include <string_view>
#include <vector>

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
    // Catches a dot at either end or two in a row: "rc." leaves an empty part after its dot.
    if (part.empty() || !std::ranges::all_of(part, identifier_char)) return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

std::expected<std::uint64_t, std::string> number(std::string_view part, std::string_view text) {
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
  bool leading_zero = part.size() > 1 && part[0] == '0';
  // from_chars reports a number beyond 64 bits and stops at the first character that is no digit,
  // so the end must be reached too. "0" passes, "01" does not.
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
  // The build part goes first because it may hold dashes itself: in "1.2.3+a-b" the dash starts no
  // pre-release.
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

namespace {

// The parts are views into the text, which must outlive them.
std::vector<std::string_view> identifiers(std::string_view text) {
  std::vector<std::string_view> parts;
  while (true) {
    std::size_t dot = text.find('.');
    parts.push_back(text.substr(0, dot));
    if (dot == std::string_view::npos) return parts;
    text.remove_prefix(dot + 1);
  }
}

bool numeric(std::string_view part) {
  return !part.empty() && std::ranges::all_of(part, [](char c) { return c >= '0' && c <= '9'; });
}

int compare_identifier(std::string_view a, std::string_view b) {
  bool a_number = numeric(a), b_number = numeric(b);
  if (a_number && b_number) {
    // The longer number is the larger, so 9 comes before 10 without converting either, and no
    // length can overflow. Equal lengths fall through to the character comparison.
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  } else if (a_number != b_number) {
    return a_number ? -1 : 1;  // numeric identifiers rank below alphanumeric ones
  }
  return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
}

}  // namespace

int compare_versions(const SemVer& a, const SemVer& b) {
  for (auto [x, y] : {std::pair{a.major, b.major}, {a.minor, b.minor}, {a.patch, b.patch}}) {
    if (x != y) return x < y ? -1 : 1;
  }
  // A release ranks above its own pre-releases: 1.0.0-rc comes before 1.0.0.
  if (a.pre.empty() || b.pre.empty()) return a.pre.empty() == b.pre.empty() ? 0 : (a.pre.empty() ? 1 : -1);
  auto left = identifiers(a.pre), right = identifiers(b.pre);
  for (std::size_t i = 0; i < std::min(left.size(), right.size()); ++i) {
    if (int order = compare_identifier(left[i], right[i])) return order;
  }
  // All shared identifiers are equal, so the longer list wins: alpha comes before alpha.1.
  return left.size() == right.size() ? 0 : (left.size() < right.size() ? -1 : 1);
}

}  // namespace platform
