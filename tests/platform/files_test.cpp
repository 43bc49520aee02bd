/*
 * Exercises the atomic write, read and containment helpers of the platform layer against real
 * temporary folders. The write tests look at what is left on disk: the content, the permission
 * bits and the number of entries in the folder. The umask belongs to the whole process, so the
 * tests that set it put the earlier value back, and one runs a writer thread against a loop that
 * watches the mask and creates its own files. The last test lays out folders and links and
 * compares containment answers case by case.
 */
#include "platform/files.h"

#include <atomic>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <set>
#include <thread>
#include <unistd.h>
#include <sys/stat.h>

#include "support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

// The struct starts zeroed, so a failed stat yields mode 0, which matches none of the modes
// expected here and so fails the comparison.
mode_t mode_of(const fs::path& path) {
  struct stat info {};
  stat(path.c_str(), &info);
  return info.st_mode & 0777;
}

TEST(Files, AtomicWriteReplacesWholeAndLeavesNoTemporaryFile) {
  test_support::TempDir dir;
  auto file = dir / "index.html";
  ASSERT_TRUE(platform::write_file_atomic(file, "old"));
  ASSERT_TRUE(platform::write_file_atomic(file, "new page"));
  EXPECT_EQ(platform::read_file(file).value(), "new page");
  // The iterator also lists hidden names, so a leftover temporary file would make the count 2.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST(Files, AtomicWriteTakesTheMaskOrExactlyTheModeAsked) {
  test_support::TempDir dir;
  struct Case {
    mode_t mask;
    std::optional<mode_t> mode;
    mode_t expected;
  } cases[] = {
      {022, 0600, 0600},          // a secret from its creation on
      {022, std::nullopt, 0644},  // 0666 less the mask
      {077, 0644, 0644},          // an explicit mode exactly, whatever the mask took away
      {077, std::nullopt, 0600},
  };
  int n = 0;
  for (const auto& c : cases) {
    auto file = dir / ("file-" + std::to_string(n++));
    mode_t old_mask = umask(c.mask);
    bool written = platform::write_file_atomic(file, "x", c.mode).has_value();
    // Restored before the assertion, because a failing ASSERT returns from the test at once and
    // would leave the changed mask to later tests.
    umask(old_mask);
    ASSERT_TRUE(written) << file;
    EXPECT_EQ(mode_of(file), c.expected) << file;
  }
}

// The mask as the kernel holds it, read without changing it.
std::string current_umask() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("Umask:")) return line;
  }
  return "";
}

TEST(Files, AtomicWritesNeverChangeTheMaskOtherThreadsCreateFilesUnder) {
  test_support::TempDir dir;
  mode_t old_mask = umask(022);
  std::string expected = current_umask();
  // Checked before the thread starts: returning with a joinable std::thread would terminate the
  // program.
  ASSERT_NE(expected, "");
  std::atomic<bool> writing = true;
  std::thread writer([&] {
    for (int i = 0; i < 300; ++i) (void)platform::write_file_atomic(dir / "page.html", "<p>" + std::to_string(i));
    writing = false;
  });
  std::set<std::string> seen;
  std::set<mode_t> modes;
  for (int i = 0; writing; ++i) {
    seen.insert(current_umask());
    auto file = dir / ("other-" + std::to_string(i % 50));
    ::unlink(file.c_str());
    // The name is unlinked first and O_EXCL demands a fresh file, so its mode comes from the mask
    // at this moment: 0666 less 022 is 0644. A mask briefly set to 0 would show up as 0666.
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
    if (fd >= 0) ::close(fd);
    modes.insert(mode_of(file));
  }
  writer.join();
  umask(old_mask);
  // Sets drop repeats, so a single differing observation in the whole run leaves a second element
  // and fails the comparison.
  EXPECT_EQ(seen, std::set<std::string>{expected});
  EXPECT_EQ(modes, std::set<mode_t>{0644});
  EXPECT_EQ(mode_of(dir / "page.html"), 0644u);
}

TEST(Files, AtomicWriteFailsCleanlyWhereItCannotWrite) {
  auto result = platform::write_file_atomic("/nonexistent-folder/x.txt", "x");
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().find("/nonexistent-folder/x.txt"), std::string::npos);
}

TEST(Files, AtomicWriteOverAFolderFailsAndLeavesNoTemporaryFile) {
  test_support::TempDir dir;
  // The folder at the target name is not empty, and the checks below need it to survive the failed
  // write with its content.
  fs::create_directories(dir / "index.html/inside");
  auto result = platform::write_file_atomic(dir / "index.html", "page");
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().find("index.html"), std::string::npos);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
  EXPECT_TRUE(fs::is_directory(dir / "index.html/inside"));
}

TEST(Files, ReadFileRefusesFoldersAndMissingFiles) {
  test_support::TempDir dir;
  EXPECT_FALSE(platform::read_file(dir.path()));
  EXPECT_FALSE(platform::read_file(dir / "missing"));
}

TEST(Files, IsInsideComparesResolvedComponents) {
  test_support::TempDir dir;
  fs::create_directories(dir / "projects/site");
  fs::create_directories(dir / "projects2");
  // One link leads out to the sibling and the next stays within, so the answer depends on where a
  // link ends. The sibling's name begins with "projects", so a plain text prefix test would
  // wrongly accept projects2/x.
  fs::create_directory_symlink(dir / "projects2", dir / "projects/out");
  fs::create_directory_symlink(dir / "projects/site", dir / "projects/in");
  struct Case {
    fs::path path;
    bool inside;
  } cases[] = {
      {dir / "projects/site/index.html", true},
      {dir / "projects", true},
      {dir / "projects/site/../../projects/x", true},
      {dir / "projects/in/x", true},
      {dir / "projects/missing/../site", true},
      {dir / "projects2/x", false},
      {dir / "projects/../projects2", false},
      {dir / "projects/out/x", false},
      {dir / "projects/site/../../x", false},
      {"/etc/hosts", false},
  };
  for (const auto& c : cases) EXPECT_EQ(platform::is_inside(dir / "projects", c.path), c.inside) << c.path;
}

}  // namespace
