/*
 * Keeps the pack switches and the library folder in two small files and lists the documents of
 * that folder. Getters read their file again on each call, so a stored change shows in the next
 * call without shared state. With no stored boolean for the local library, pack_enabled falls back
 * on get_library, so setting a folder is then enough to turn the pack on. The scan runs from
 * library_docs through walk to the recursive walk_inside, which share one result list and its
 * limit.
 */
#include "publish/grounding/library.h"

#include <algorithm>
#include <dirent.h>
#include <sys/stat.h>
#include <utility>

#include "platform/files.h"
#include "platform/text.h"
#include "platform/unicode.h"
#include "publish/state.h"

namespace fs = std::filesystem;

namespace publish {

fs::path packs_file() { return data_dir() / "packs.json"; }
fs::path library_file() { return data_dir() / "library_path.txt"; }

nlohmann::json packs_state() {
  auto text = platform::read_file(packs_file());
  if (!text || !platform::is_valid_utf8(*text)) return nlohmann::json::object();
  // With exceptions turned off, broken JSON gives a discarded value. That is not an object either,
  // so the one check below covers both cases.
  auto state = nlohmann::json::parse(*text, nullptr, false);
  if (!state.is_object()) return nlohmann::json::object();
  return state;
}

bool pack_enabled() {
  auto state = packs_state();
  auto entry = state.find("local-library");
  if (entry != state.end() && entry->is_object()) {
    auto enabled = entry->find("enabled");
    if (enabled != entry->end() && enabled->is_boolean()) return enabled->get<bool>();
  }
  return get_library().has_value();
}

void set_pack_enabled(const std::string& id, bool enabled) {
  auto state = packs_state();
  // The pack's entry is replaced whole, not merged. packs_state gives an object even for a broken
  // file, so indexing by id works here.
  state[id] = nlohmann::json{{"enabled", enabled}};
  (void)platform::write_file_atomic(packs_file(), state.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

std::optional<std::string> get_library() {
  auto text = platform::read_file(library_file());
  if (!text || !platform::is_valid_utf8(*text)) return std::nullopt;
  std::string_view folder = platform::trim_white(*text);
  if (folder.empty()) return std::nullopt;
  return std::string(folder);
}

void set_library(const std::string& path) {
  (void)platform::write_file_atomic(library_file(), platform::trim_white(path));
}

void clear_library() {
  std::error_code ignored;
  fs::remove(library_file(), ignored);
}

std::vector<fs::path> library_docs(const fs::path& folder) {
  std::vector<fs::path> found;
  library_docs_::walk(folder, 0, found);
  return found;
}

namespace library_docs_ {
namespace {

bool is_document_name(const std::string& name) {
  // "Notes.PDF" gives ".PDF", then "PDF", then "pdf" and is accepted. "README" has no extension
  // and is refused before the erase, which needs a first character.
  std::string extension = fs::path(name).extension().string();
  if (extension.empty()) return false;
  extension.erase(0, 1);  // the "."
  if (!platform::is_valid_utf8(extension)) return false;
  extension = platform::to_lower(extension);
  return extension == "md" || extension == "markdown" || extension == "pdf" || extension == "txt";
}

using FolderId = std::pair<dev_t, ino_t>;

// Folders currently being scanned, from the library folder down. A folder reached again
// through a symbolic link that points back up is not entered: the scan would only list the
// same documents under longer names, and a few such links make it take exponential time.
void walk_inside(const fs::path& folder, int depth, std::vector<fs::path>& found, std::vector<FolderId>& open) {
  // The library folder itself is depth 0, so folders at depth 4 are still listed and one at depth
  // 5 returns here.
  if (depth > MAX_DEPTH || found.size() >= MAX_FOUND) return;
  struct stat info {};
  if (::stat(folder.c_str(), &info) != 0) return;
  // Device and inode name a folder whatever path led to it. Only the folders on the current path
  // are compared, so one reached by two sibling links is listed under both.
  FolderId id{info.st_dev, info.st_ino};
  if (std::find(open.begin(), open.end(), id) != open.end()) return;
  DIR* listing = ::opendir(folder.c_str());
  if (!listing) return;
  open.push_back(id);
  while (found.size() < MAX_FOUND) {
    dirent* entry = ::readdir(listing);
    if (!entry) break;
    std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    if (platform::is_valid_utf8(name) && name.starts_with('.')) continue;
    fs::path path = folder / name;
    struct stat target {};
    // stat follows symbolic links, so a linked folder is entered. Whatever is not a folder, or
    // cannot be looked at, is judged by its name alone; document_text later turns away what is not
    // a regular file.
    if (::stat(path.c_str(), &target) == 0 && S_ISDIR(target.st_mode)) {
      walk_inside(path, depth + 1, found, open);
    } else if (is_document_name(name)) {
      found.push_back(std::move(path));
    }
  }
  // Taken off again so that a later sibling may lead to this folder.
  open.pop_back();
  ::closedir(listing);
}

}  // namespace

void walk(const fs::path& folder, int depth, std::vector<fs::path>& found) {
  std::vector<FolderId> open;
  walk_inside(folder, depth, found, open);
}

}  // namespace library_docs_
}  // namespace publish
