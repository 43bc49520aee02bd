// Names of the text cache's files: one per version of a library document.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace publish::grounding {

// SipHash-1-3 with the all-zero 128-bit key over the bytes of the text followed by one 0xFF
// byte. The number is stable across runs and builds, so cache files keep their names.
uint64_t cache_hash(std::string_view text);

// The key text of a document version: "{path}|{mtime}|{size}", the path as UTF-8 with bad
// bytes replaced, mtime in whole seconds since the Unix epoch.
std::string cache_key(const std::filesystem::path& document, uint64_t mtime, uint64_t size);

// The cache file's name: the hash of the key in decimal, then ".txt".
std::string cache_file_name(std::string_view key);

}  // namespace publish::grounding
