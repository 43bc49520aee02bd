/*
 * Checks that folder and file operations relative to a held folder do not go through symbolic
 * links to places outside it. Each test builds a fresh pair of temporary folders, plants links or
 * files in one, runs the helpers on a handle to it, and then inspects both sides. The user's
 * secret file is the witness: it must read the same after the writes.
 */
#include "platform/held_folder.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "platform/files.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

using test_support::TempDir;
using test_support::write_text;

// A folder the agent may write (`place`) and one of the user's (`home`) its links lead to.
struct Places {
  TempDir place, home;
  platform::HeldFolder held() const { return std::move(platform::HeldFolder::at(place.path()).value()); }
  std::string secret() const { return platform::read_file(home / "secret").value_or("<none>"); }
  Places() { write_text(home / "secret", "user's own"); }
};

TEST(HeldFolder, OpensOnlyRealFoldersBelowIt) {
  Places p;
  fs::create_directories(p.place / "real/inner");
  fs::create_directory_symlink(p.home.path(), p.place / "link");
  fs::create_directory_symlink("real", p.place / "inside-link");
  auto held = p.held();
  EXPECT_TRUE(held.child("real"));
  EXPECT_TRUE(held.below("real/inner"));
  // A child is one real folder name: "inside-link" is refused although it leads to a folder
  // inside, and "real/inner" although below() accepts it.
  for (const char* name : {"link", "inside-link", "..", ".", "real/inner", "missing", ""}) {
    EXPECT_FALSE(held.child(name)) << name;
  }
  for (const char* path : {"link", "inside-link/inner", "../", "/etc"}) EXPECT_FALSE(held.below(path)) << path;
  // Followed only while it stays inside.
  int inner = held.open_beneath("inside-link/inner", O_PATH | O_DIRECTORY);
  EXPECT_GE(inner, 0);
  ::close(inner);
  // The secret exists behind the link, so the failure must be EXDEV for leaving the folder, not
  // ENOENT.
  EXPECT_EQ(held.open_beneath("link/secret", O_PATH), -1);
  EXPECT_EQ(errno, EXDEV);
  EXPECT_FALSE(platform::hold_child_folder(p.place.path(), "link"));
  EXPECT_TRUE(platform::hold_child_folder(p.place.path(), "real"));
}

// Every way a link can stand where the program makes folders and writes files: each is replaced
// by a real folder or file, and the user's file it led to is left as it was.
TEST(HeldFolder, LinksWhereFoldersAndFilesAreMadeAreReplaced) {
  // An empty target means the home folder itself. With "a" linked there, following it would create
  // home/b; with "a/b" linked there, the write would land on home/secret.
  struct Case {
    const char* name;
    const char* link;    // relative to the place
    const char* target;  // relative to home
  } cases[] = {
      {"first folder", "a", ""},
      {"deeper folder", "a/b", ""},
      {"the file", "a/b/secret", "secret"},
      {"a dangling file link", "a/b/secret", "missing"},
  };
  for (const auto& c : cases) {
    Places p;
    // Only the parents are made as real folders, which leaves the last name free for the link.
    fs::create_directories((p.place / c.link).parent_path());
    fs::create_symlink(p.home / c.target, p.place / c.link);
    auto folder = platform::make_folders(p.held(), "a/b");
    ASSERT_TRUE(folder) << c.name << ": " << folder.error();
    ASSERT_TRUE(platform::write_file_atomic_in(*folder, "secret", "program's", 0600)) << c.name;
    EXPECT_EQ(p.secret(), "user's own") << c.name;
    // Creating a file through the dangling link would make this name appear in home.
    EXPECT_FALSE(fs::exists(p.home / "missing")) << c.name;
    EXPECT_FALSE(fs::exists(p.home / "b")) << c.name;
    // symlink_status does not follow links, so a link that survived would report its own type here
    // and not that of its target.
    EXPECT_EQ(fs::symlink_status(p.place / "a/b").type(), fs::file_type::directory) << c.name;
    EXPECT_EQ(fs::symlink_status(p.place / "a/b/secret").type(), fs::file_type::regular) << c.name;
    EXPECT_EQ(platform::read_file(p.place / "a/b/secret").value_or(""), "program's") << c.name;
  }
}

TEST(HeldFolder, CreatedFilesReplaceLinksAndKeptFilesStay) {
  Places p;
  fs::create_symlink(p.home / "secret", p.place / "copy");
  fs::create_symlink(p.home / "secret", p.place / "empty");
  write_text(p.place / "kept", "as it was");
  auto held = p.held();
  int fd = platform::create_file_in(held, "copy", 0640);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(platform::write_all(fd, "copied"));
  ::close(fd);
  // A link counts as nothing to keep: "empty" becomes a regular file of its own, while "kept"
  // retains its text and "new" is created.
  EXPECT_TRUE(platform::keep_or_create_file_in(held, "empty", 0600));
  EXPECT_TRUE(platform::keep_or_create_file_in(held, "kept", 0600));
  EXPECT_TRUE(platform::keep_or_create_file_in(held, "new", 0600));
  EXPECT_EQ(p.secret(), "user's own");
  EXPECT_EQ(platform::read_file(p.place / "copy").value_or(""), "copied");
  EXPECT_EQ(fs::status(p.place / "copy").permissions() & fs::perms::all, fs::perms(0640));
  for (const char* name : {"empty", "new"}) {
    EXPECT_EQ(fs::symlink_status(p.place / name).type(), fs::file_type::regular) << name;
    // The fallback "x" tells a failed read apart from a file that is truly empty.
    EXPECT_EQ(platform::read_file(p.place / name).value_or("x"), "") << name;
  }
  EXPECT_EQ(platform::read_file(p.place / "kept").value_or(""), "as it was");
}

// Links in the way are replaced, but a regular file is not: making "a/b" stops at "a" and leaves
// its content alone. A path that climbs out with ".." is refused as well.
TEST(HeldFolder, AFileWhereAFolderMustGoIsAnError) {
  Places p;
  write_text(p.place / "a", "a file");
  auto made = platform::make_folders(p.held(), "a/b");
  ASSERT_FALSE(made);
  EXPECT_NE(made.error().find("Not a directory"), std::string::npos) << made.error();
  EXPECT_FALSE(platform::make_folders(p.held(), "../escape"));
  EXPECT_EQ(platform::read_file(p.place / "a").value_or(""), "a file");
}

}  // namespace
