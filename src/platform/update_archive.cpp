#include "platform/update_archive.h"

#include <algorithm>
#include <charconv>
#include <csignal>
#include <optional>
#include <sstream>
#include <unistd.h>
#include <vector>

#include "platform/line_reader.h"
#include "platform/process.h"

namespace platform {
namespace {

// A listed entry: mode text ("-rwxr-xr-x"), owner ("0/0"), size, date, time, then the name,
// quoted as a C string (so no name can pass for a link's arrow or hide its first character),
// and for a link its target.
constexpr std::size_t NAME_FIELD = 5;

std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  return text;
}

std::vector<std::string_view> fields_of(std::string_view line, std::size_t count) {
  std::vector<std::string_view> fields;
  while (fields.size() < count) {
    std::size_t start = line.find_first_not_of(' ');
    if (start == std::string_view::npos) break;
    line.remove_prefix(start);
    std::size_t end = fields.size() + 1 == count ? line.size() : line.find(' ');
    fields.push_back(line.substr(0, end));
    line.remove_prefix(end == std::string_view::npos ? line.size() : end);
  }
  return fields;
}

// Why an entry of this kind is never unpacked, or empty for the kinds an application holds.
std::string refused_kind(char kind) {
  switch (kind) {
    case '-': case 'd': case 'l': case 'h': return "";
    case 'c': case 'b': return "a device node";
    case 'p': return "a named pipe";
    default: return "an entry of an unsupported kind";
  }
}

// The C string at the start of `text` (tar's c quoting style: a double quote, characters with
// backslash escapes, a double quote), unquoted. None when `text` does not begin with one.
std::optional<std::string> unquoted(std::string_view text) {
  if (!text.starts_with('"')) return std::nullopt;
  std::string out;
  for (std::size_t i = 1; i < text.size(); ++i) {
    char c = text[i];
    if (c == '"') return out;
    if (c != '\\' || ++i == text.size()) {
      out.push_back(c);
      continue;
    }
    c = text[i];
    if (c >= '0' && c <= '7') {
      int value = 0;
      for (int digits = 0; digits < 3 && i < text.size() && text[i] >= '0' && text[i] <= '7'; ++digits, ++i) {
        value = value * 8 + (text[i] - '0');
      }
      --i;
      out.push_back(static_cast<char>(value));
      continue;
    }
    static constexpr std::string_view from = "abfnrtv", to = "\a\b\f\n\r\t\v";
    std::size_t known = from.find(c);
    out.push_back(known == std::string_view::npos ? c : to[known]);
  }
  return std::nullopt;
}

// Why a member name is never unpacked: an absolute one, which tar would write below the folder
// under another name than the archive gives, or one that climbs out with "..".
std::string refused_name(std::string_view name) {
  if (name.starts_with('/')) return "an absolute member name";
  for (std::string_view rest = name; !rest.empty();) {
    std::size_t end = rest.find('/');
    if (rest.substr(0, end) == "..") return "a member name with \"..\"";
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return "";
}

// The room an entry takes once unpacked: its size in whole file-system blocks, at least one,
// so that many empty entries count too.
std::uint64_t blocks_taken(std::uint64_t size) {
  std::uint64_t blocks = size / UNPACKED_BLOCK + (size % UNPACKED_BLOCK != 0);
  return std::max<std::uint64_t>(blocks, 1) * UNPACKED_BLOCK;
}

std::expected<void, std::string> listed_ok(const Finished& listed) {
  if (listed.ok()) return {};
  std::string why = trimmed(listed.err);
  return std::unexpected("cannot read the update archive: " +
                         (why.empty() ? "tar ended with status " + std::to_string(listed.exit_code) : why));
}

// Lists the archive and judges each entry as it comes, stopping tar at the first refusal.
std::expected<void, std::string> check_entries(const std::filesystem::path& archive, const UnpackLimits& limits) {
  auto child = spawn({.program = "tar",
                      .args = {"--numeric-owner", "--quoting-style=c", "-tvzf", archive.string()},
                      .env = {{"LC_ALL", "C"}}});
  if (!child) return std::unexpected("cannot read the update archive: " + child.error());
  LineReader lines(child->out, {.max_line = 1 << 20});
  std::expected<void, std::string> verdict;
  std::uint64_t total = 0;
  std::uint64_t entries = 0;
  std::string line;
  for (auto status = lines.next(line); verdict && status != LineReader::Status::end; status = lines.next(line)) {
    if (status != LineReader::Status::line) {
      verdict = std::unexpected("cannot read the update archive's listing");
    } else if (++entries > limits.max_entries) {
      verdict = std::unexpected("the update archive holds more than " + std::to_string(limits.max_entries) + " entries");
    } else if (auto size = judge_listed_entry(line); !size) {
      verdict = std::unexpected("the update archive holds " + size.error());
    } else if ((total += blocks_taken(*size)) > limits.max_bytes) {
      verdict = std::unexpected("the update archive unpacks to more than " + std::to_string(limits.max_bytes) +
                                " bytes");
    }
  }
  ::close(child->out);
  if (!verdict) ::kill(child->pid, SIGKILL);
  Finished listed{.err = read_all_and_close(child->err)};
  listed.exit_code = wait_child(child->pid);
  if (!verdict) return verdict;
  return listed_ok(listed);
}

}  // namespace

std::expected<std::uint64_t, std::string> judge_listed_entry(std::string_view line) {
  auto fields = fields_of(line, NAME_FIELD + 1);
  if (fields.size() <= NAME_FIELD || fields[0].size() != 10) {
    return std::unexpected("an unreadable entry: " + std::string(line));
  }
  std::string_view mode = fields[0];
  auto unquoted_name = unquoted(fields[NAME_FIELD]);
  if (!unquoted_name) return std::unexpected("an unreadable entry: " + std::string(line));
  const std::string& name = *unquoted_name;
  // (A hard link's target needs no look: tar lists and unpacks it with any leading "/" and
  // "../" removed, so it names a member inside the folder.)
  if (std::string why = refused_name(name); !why.empty()) return std::unexpected(why + ": " + name);
  if (std::string why = refused_kind(mode[0]); !why.empty()) return std::unexpected(why + ": " + name);
  if (mode[3] == 's' || mode[3] == 'S') return std::unexpected("a set-user-id entry: " + name);
  if (mode[6] == 's' || mode[6] == 'S') return std::unexpected("a set-group-id entry: " + name);
  // A link's own mode means nothing; the kernel shows every link as lrwxrwxrwx.
  if (mode[0] != 'l' && mode[8] == 'w') return std::unexpected("an entry writable by everyone: " + name);
  std::uint64_t size = 0;
  auto parsed = std::from_chars(fields[2].data(), fields[2].data() + fields[2].size(), size);
  if (parsed.ec != std::errc() || parsed.ptr != fields[2].data() + fields[2].size()) {
    return std::unexpected("an entry of unreadable size: " + name);
  }
  return size;
}

std::expected<void, std::string> unpack_update(const std::filesystem::path& archive, const std::filesystem::path& into,
                                               const UnpackLimits& limits) {
  if (auto checked = check_entries(archive, limits); !checked) return checked;
  auto unpacked = run({.program = "tar", .args = {"-xzf", archive.string(), "-C", into.string(), "--no-same-owner"}});
  if (!unpacked) return std::unexpected("cannot unpack the update: " + unpacked.error());
  if (!unpacked->ok()) return std::unexpected("cannot unpack the update: " + trimmed(unpacked->err));
  return {};
}

}  // namespace platform
