// The grounding packs and the user's document library: packs.json, library_path.txt and the
// scan of the library folder. Nothing is kept in memory: every call reads the files afresh.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace publish {

// DATA_DIR/packs.json: the pack switches.
std::filesystem::path packs_file();
// DATA_DIR/library_path.txt: the library folder.
std::filesystem::path library_file();

// The content of packs.json; the empty object when it is missing, unreadable, not UTF-8, not
// JSON or not an object.
nlohmann::json packs_state();
// Whether the local library pack is on: its "enabled" switch when that is a boolean, else
// whether a library folder is set.
bool pack_enabled();
// Sets the pack's entry to {"enabled": enabled}, keeping the other entries. A write failure
// is ignored.
void set_pack_enabled(const std::string& id, bool enabled);

// What /api/packs shows: {"packs":[the local library pack, the local embeddings pack]}.
nlohmann::json packs_manifest();

// The library folder, trimmed of white space; none when not set.
std::optional<std::string> get_library();
// Stores the folder (trimmed of white space). A failure is ignored.
void set_library(const std::string& path);
// Forgets the library folder. A failure is ignored.
void clear_library();

// The documents of the library folder (md, markdown, pdf, txt), depth first in listing order.
std::vector<std::filesystem::path> library_docs(const std::filesystem::path& folder);

namespace library_docs_ {

// Folders are entered down to this depth below the library folder.
inline constexpr int MAX_DEPTH = 4;
// The scan stops once this many documents are found.
inline constexpr size_t MAX_FOUND = 500;

// Adds the documents of `folder`, which lies `depth` levels below the library folder, to
// `found`. Hidden names (a leading ".") are passed over.
void walk(const std::filesystem::path& folder, int depth, std::vector<std::filesystem::path>& found);

}  // namespace library_docs_
}  // namespace publish
