#include "platform/tree_walk.h"

#include <gtest/gtest.h>
#include <set>
#include <string>

#include "support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

using test_support::TempDir;
using test_support::write_text;

std::expected<std::multiset<std::string>, platform::WalkError> files_met(const fs::path& root, const fs::path& start) {
  std::multiset<std::string> met;
  platform::TreeVisitor visitor{
      .enter_folder = [](const fs::path&) -> std::expected<bool, platform::WalkError> { return true; },
      .take_file = [&](const fs::path& relative, const platform::FoundFile&) -> std::expected<void, platform::WalkError> {
        met.insert(relative.string());
        return {};
      }};
  auto walked = platform::walk_inside(root, start, visitor);
  if (!walked) return std::unexpected(walked.error());
  return met;
}

// Links can make a small tree look endless: twenty folders that each link twice to the next
// would be walked about a million times. Each folder is entered once in place and at most
// once through links.
TEST(TreeWalk, FolderReachedThroughManyLinksIsEnteredOnce) {
  TempDir root;
  constexpr int FOLDERS = 20;
  for (int i = 0; i <= FOLDERS; ++i) {
    fs::path folder = root / ("d" + std::to_string(i));
    write_text(folder / "f.txt", "x");
    if (i == FOLDERS) continue;
    fs::create_directory_symlink("../d" + std::to_string(i + 1), folder / "a");
    fs::create_directory_symlink("../d" + std::to_string(i + 1), folder / "b");
  }
  auto met = files_met(root.path(), root.path());
  ASSERT_TRUE(met);
  EXPECT_EQ(met->size(), static_cast<size_t>(2 * FOLDERS + 1));
  EXPECT_EQ(met->count("d0/f.txt"), 1u);
}

TEST(TreeWalk, StartOutsideTheRootIsRefused) {
  TempDir root, elsewhere;
  write_text(elsewhere / "secret", "x");
  fs::create_directory_symlink(elsewhere.path(), root / "dist");
  auto met = files_met(root.path(), root / "dist");
  ASSERT_FALSE(met);
  EXPECT_EQ(met.error().path, root / "dist");
  EXPECT_EQ(files_met(root.path(), root / "missing").error().reason, "No such file or directory");
}

}  // namespace
