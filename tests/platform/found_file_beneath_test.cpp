// FoundFile::beneath: a path below a folder, walked from its descriptor, never leaves it; the
// same answers where the kernel's confined walk is missing (a seccomp filter stands in for an
// old kernel) and the path is judged on its real path instead.
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <filesystem>
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <string>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

#include "platform/found_file.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

struct Case {
  const char* path;
  const char* reaches;  // below the folder; nullptr when the walk fails
  int error;            // errno of a failed walk
};

// A site folder with links that stay in it and ways out of it, beside a sibling with a secret.
fs::path lay_out(const test_support::TempDir& dir) {
  fs::path site = dir.path() / "site";
  test_support::write_text(site / "a.txt", "a");
  test_support::write_text(site / "sub/b.txt", "b");
  test_support::write_text(dir.path() / "sibling/secret.txt", "secret");
  fs::create_symlink("sub/b.txt", site / "inner");
  fs::create_directory_symlink("../sibling", site / "other");
  fs::create_symlink("../../sibling/secret.txt", site / "sub/around");
  return site;
}

constexpr Case CASES[] = {
    {"a.txt", "a.txt", 0},
    {"sub/b.txt", "sub/b.txt", 0},
    {"inner", "sub/b.txt", 0},
    {"sub/../a.txt", "a.txt", 0},
    {"other/secret.txt", nullptr, EXDEV},
    {"sub/around", nullptr, EXDEV},
    {"../sibling/secret.txt", nullptr, EXDEV},
    {"..", nullptr, EXDEV},
    {"missing.txt", nullptr, ENOENT},
};

// The first case whose walk does not answer as expected, or the empty text.
std::string first_mismatch(const fs::path& site) {
  auto folder = platform::FoundFile::at(site);
  if (!folder) return "cannot open the folder";
  for (const Case& c : CASES) {
    auto found = folder->beneath(c.path);
    if (c.reaches && (!found || found->real() != (fs::path(folder->real()) / c.reaches).string())) {
      return std::string(c.path) + " does not reach " + c.reaches;
    }
    if (!c.reaches && (found || found.error() != c.error)) return std::string(c.path) + " is not refused as expected";
  }
  // Absolute paths that lead elsewhere.
  for (const std::string& path : {std::string("/"), (site.parent_path() / "sibling/secret.txt").string()}) {
    auto found = folder->beneath(path.c_str());
    if (found || found.error() != EXDEV) return path + " is not refused";
  }
  return "";
}

// Makes openat2 fail with ENOSYS for this process, as on a kernel before 5.6.
bool without_openat2() {
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_openat2, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
  return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

TEST(FoundFileBeneath, WalksStayBelowTheFolder) {
  test_support::TempDir dir;
  EXPECT_EQ(first_mismatch(lay_out(dir)), "");
}

// Renames elsewhere on the system make the kernel's confined walk through ".." fail with EAGAIN
// now and then; a lookup must not take that for an answer.
TEST(FoundFileBeneath, RenamesElsewhereDoNotFailAWalkThroughDotDot) {
  test_support::TempDir dir;
  fs::path site = lay_out(dir);
  test_support::write_text(dir.path() / "renamed/one", "x");
  std::atomic<bool> done = false;
  std::thread renaming([&] {
    fs::path one = dir.path() / "renamed/one", two = dir.path() / "renamed/two";
    while (!done) {
      ::rename(one.c_str(), two.c_str());
      ::rename(two.c_str(), one.c_str());
    }
  });
  auto folder = platform::FoundFile::at(site);
  ASSERT_TRUE(folder);
  int failures = 0;
  for (int i = 0; i < 20000; ++i) {
    if (!folder->beneath("sub/../a.txt")) ++failures;
  }
  done = true;
  renaming.join();
  EXPECT_EQ(failures, 0);
}

TEST(FoundFileBeneath, WithoutTheKernelsConfinedWalkTheRealPathDecides) {
  test_support::TempDir dir;
  fs::path site = lay_out(dir);
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        if (!without_openat2()) {
          std::fputs("no seccomp filter", stderr);
          _exit(2);
        }
        std::string mismatch = first_mismatch(site);
        std::fputs(mismatch.c_str(), stderr);
        _exit(mismatch.empty() ? 0 : 1);
      },
      testing::ExitedWithCode(0), "^$");
}

}  // namespace
