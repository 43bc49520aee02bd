// Unpacking a verified update archive (a gzip tar) under bounds: the listing is judged entry by
// entry before anything is written, and only regular files, folders and links with names
// inside the folder, within the unpacked-size and entry-count limits, are let through, none with a set-user-id or set-group-id bit and none
// writable by everyone. The same tar program lists and unpacks, so both read the same entries.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace platform {

// Every entry counts as the whole blocks of this size it fills, at least one: a folder, a link or
// an empty file takes room on the disk (and an inode) too.
inline constexpr std::uint64_t UNPACKED_BLOCK = 4096;

struct UnpackLimits {
  std::uint64_t max_bytes;    // the entries' sizes in whole blocks, added up
  std::uint64_t max_entries;  // entries of every kind
};

// One line of `tar --numeric-owner --quoting-style=c -tv` output, judged: why the entry is
// refused, or its size. An absolute member name or one with a ".." component is refused.
std::expected<std::uint64_t, std::string> judge_listed_entry(std::string_view line);

// Unpacks `archive` into the folder `into` when every entry passes and the archive keeps within
// the limits; otherwise writes nothing and says which entry or limit refused it.
std::expected<void, std::string> unpack_update(const std::filesystem::path& archive, const std::filesystem::path& into,
                                               const UnpackLimits& limits);

}  // namespace platform
