// Unpacking a verified update archive (a gzip tar) under bounds: the listing is judged entry by
// entry before anything is written, and only regular files, folders and links within the
// unpacked-size limit are let through, none with a set-user-id or set-group-id bit and none
// writable by everyone. The same tar program lists and unpacks, so both read the same entries.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace platform {

// One line of `tar --numeric-owner -tv` output, judged: why the entry is refused, or its size.
std::expected<std::uint64_t, std::string> judge_listed_entry(std::string_view line);

// Unpacks `archive` into the folder `into` when every entry passes and their sizes add up to at
// most `max_unpacked_bytes`; otherwise writes nothing and says which entry was refused.
std::expected<void, std::string> unpack_update(const std::filesystem::path& archive, const std::filesystem::path& into,
                                               std::uint64_t max_unpacked_bytes);

}  // namespace platform
