#include "platform/tree_walk.h"

#include <chrono>
#include <gtest/gtest.h>
#include <set>
#include <string>

#include "support/folder_swapper.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

using test_support::TempDir;
using test_support::write_text;

template <typename Root>
std::expected<std::multiset<std::string>, platform::WalkError> files_met(const Root& root, const fs::path& start) {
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

// The agent swaps folders of the tree for links out of it while the walk goes on: whatever the
// timing, nothing outside is ever met, since every step goes from a folder's descriptor
// without following a link.
TEST(TreeWalk, FoldersSwappedForLinksDuringTheWalkLeadNowhere) {
  TempDir root, home;
  write_text(home / ".ssh/id_rsa", "PRIVATE KEY");
  for (const char* file : {"index.html", "sub/page.html", "sub/deeper/more.html"}) write_text(root / file, "x");
  auto held = platform::HeldFolder::at(root.path());
  ASSERT_TRUE(held);
  test_support::FolderSwapper swap_deeper(root / "sub/deeper", home / ".ssh");
  test_support::FolderSwapper swap_sub(root / "sub", home / ".ssh");
  int walks = 0, with_sub = 0;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (walks < 3000 && std::chrono::steady_clock::now() < deadline) {
    auto met = files_met(*held, {});
    ++walks;
    if (!met) continue;  // a folder gone between its listing and its opening
    for (const auto& name : *met) ASSERT_EQ(name.find("id_rsa"), std::string::npos) << name << " after " << walks;
    with_sub += met->count("sub/page.html") != 0;
  }
  EXPECT_GT(swap_sub.swaps(), 100);
  EXPECT_GT(with_sub, 0) << "the walk should still meet the folder whenever it is in place";
}

}  // namespace
