/*
 * Sets up test files on disk: a copy that other users can reach and run, and files written
 * together with their missing folders.
 */
#include "support/temp_dir.h"

#include <fstream>

namespace test_support {

ReachableCopy::ReachableCopy(const std::filesystem::path& file, const std::filesystem::path& base)
    : dir_(base), path_(dir_ / file.filename()) {
  namespace fs = std::filesystem;
  constexpr auto everyone_reads_and_runs = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                           fs::perms::others_read | fs::perms::others_exec;
  // TempDir makes its folder with mkdtemp, which gives mode 0700, so without this another user
  // could not enter it.
  fs::permissions(dir_.path(), everyone_reads_and_runs);
  fs::copy_file(file, path_);
  fs::permissions(path_, everyone_reads_and_runs);
}

void write_text(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

}  // namespace test_support
