/*
 * Checks the helpers that prepare a project folder: turning a name into a slug, committing the
 * folder to git, copying its tree, and ordering and writing the project list. The tests that touch
 * the disk build their files in a TempDir and look at the result from outside, through git
 * commands or the file system, not through the helpers' own state. The commit tests share a
 * fixture whose SetUp writes one page before the body runs, so the first commit has something to
 * hold.
 */
#include "publish/projects.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "platform/files.h"
#include "support/git.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

using test_support::commit_count;
using test_support::git;
using test_support::TempDir;
using test_support::write_text;

// Anything that is not an ASCII letter or digit after lower-casing separates words; a run of such
// characters gives one dash, and dashes at either end are dropped. In "Café Menu!" the é and the
// space together become the single dash of "caf-menu". When nothing is left, the slug is "site".
TEST(Slugify, KeepsAsciiLettersAndDigitsAndJoinsTheRestIntoDashes) {
  struct Case {
    const char* name;
    const char* slug;
  } cases[] = {
      {"Café Menu!", "caf-menu"},
      {"  2024 Plan  ", "2024-plan"},
      {"!!!", "site"},
      {"", "site"},
      {"Hello, World", "hello-world"},
      {"--a--b--", "a-b"},
      {"Émile", "mile"},
      {"ÉMILE", "mile"},
      // Full lower-case mapping: the Kelvin sign lower-cases to an ASCII k.
      {"\xE2\x84\xAA" "elvin", "kelvin"},
      {"ABC_def.GHI", "abc-def-ghi"},
      {"日本 site", "site"},
      {"a\xFF" "b", "a-b"},
  };
  for (const auto& c : cases) EXPECT_EQ(publish::slugify(c.name), c.slug) << c.name;
}

class CommitProject : public ::testing::Test {
 protected:
  // Must stay above project: members are initialised in declaration order, and project is built
  // from dir.
  TempDir dir;
  fs::path project = dir / "demo";
  void SetUp() override { write_text(project / "index.html", "<p>one</p>"); }
  std::string last_message() { return git(project, {"log", "-1", "--format=%B"}); }
};

TEST_F(CommitProject, CreatesTheRepositoryAndCommitsAsSorvanel) {
  publish::commit_project(project, "First page");
  EXPECT_TRUE(fs::is_directory(project / ".git"));
  EXPECT_EQ(commit_count(project), 1);
  EXPECT_EQ(git(project, {"log", "-1", "--format=%an <%ae>|%s"}), "Sorvanel <commits@sorvanel.nl>|First page\n");
  // Empty porcelain output means nothing is left modified or untracked, so the commit took in the
  // whole folder.
  EXPECT_EQ(git(project, {"status", "--porcelain"}), "");
  // The identity lives only on the command line.
  EXPECT_EQ(git(project, {"config", "--local", "--get-regexp", "^user\\."}), "");
}

TEST_F(CommitProject, UnchangedFolderGetsNoCommitAndChangesAreCommitted) {
  publish::commit_project(project, "one");
  publish::commit_project(project, "nothing changed");
  EXPECT_EQ(commit_count(project), 1);
  write_text(project / "index.html", "<p>two</p>");
  // A file git has not seen before, next to a changed one: one commit must pick up both.
  write_text(project / "style.css", "p{}");
  publish::commit_project(project, "two");
  EXPECT_EQ(commit_count(project), 2);
  // Reads the file out of the commit itself, since the copy in the working folder would be there
  // either way.
  EXPECT_EQ(git(project, {"show", "HEAD:style.css"}), "p{}");
}

TEST_F(CommitProject, MessagesAreCutTo72CharactersOrBecomeSnapshot) {
  struct Case {
    std::string message;
    std::string stored;
  } cases[] = {
      {std::string(100, 'm'), std::string(72, 'm')},
      {"    ", "snapshot"},
      {"", "snapshot"},
      {"\t\xE3\x80\x80 ", "snapshot"},  // tab, ideographic space, space
      {"  x", "  x"},
  };
  // In UTF-8 é takes two bytes, so this is 200 bytes long. A cut at 72 bytes would keep only 36 of
  // them; the limit counts characters.
  std::string hundred_e;
  for (int i = 0; i < 100; ++i) hundred_e += "é";
  std::string seventy_two_e;
  for (int i = 0; i < 72; ++i) seventy_two_e += "é";
  int n = 0;
  auto check = [&](const std::string& message, const std::string& stored) {
    // Each round needs new page text, because an unchanged folder gets no commit and last_message
    // would then return the previous round's message.
    write_text(project / "index.html", "version " + std::to_string(++n));
    publish::commit_project(project, message);
    EXPECT_EQ(last_message(), stored + "\n\n") << message;  // %B ends with a blank line
  };
  for (const auto& c : cases) check(c.message, c.stored);
  check(hundred_e, seventy_two_e);
}

TEST(CopyDir, CopiesFilesAndFoldersLeavingOutTheSkippedNames) {
  TempDir dir;
  fs::path from = dir / "from";
  write_text(from / "index.html", "page");
  write_text(from / ".env", "SECRET=1");
  write_text(from / ".env.local", "SECRET=2");
  write_text(from / ".DS_Store", "x");
  write_text(from / ".git/HEAD", "ref");
  write_text(from / "node_modules/a.js", "a");
  write_text(from / "src/node_modules/b.js", "b");
  // The skipped names match exactly, case included: this folder is copied while src/node_modules
  // is not. Likewise .env.production is kept although .env and .env.local are left out.
  write_text(from / "src/Node_Modules/c.js", "c");
  write_text(from / "src/.env.production", "kept");
  write_text(from / "run.sh", "#!/bin/sh");
  fs::permissions(from / "run.sh", fs::perms(0755));
  write_text(dir / "elsewhere/shared.txt", "shared");
  // Links that stay inside are copied as what they point to; links out of the folder are not.
  fs::create_symlink("src/.env.production", from / "link.txt");
  // A relative target is resolved from the folder holding the link, so this one leads to from/src
  // and stays inside.
  fs::create_directory_symlink("src", from / "linked-dir");
  fs::create_symlink(dir / "elsewhere/shared.txt", from / "outward.txt");
  fs::create_directory_symlink(dir / "elsewhere", from / "outward-dir");

  fs::path to = dir / "out/deep/to";
  // The destination already holds a page, so the copy has to overwrite it: "old" must become
  // "page".
  write_text(to / "index.html", "old");
  ASSERT_TRUE(publish::copy_dir(from, to));

  EXPECT_EQ(platform::read_file(to / "index.html").value(), "page");
  EXPECT_EQ(platform::read_file(to / "src/Node_Modules/c.js").value(), "c");
  EXPECT_EQ(platform::read_file(to / "src/.env.production").value(), "kept");
  EXPECT_EQ(platform::read_file(to / "linked-dir/.env.production").value_or(""), "kept");
  // Reading follows links, so the text alone would look right even if the link had been copied as
  // a link; this check tells the two apart.
  EXPECT_FALSE(fs::is_symlink(to / "link.txt"));
  EXPECT_EQ(platform::read_file(to / "link.txt").value_or(""), "kept");
  EXPECT_FALSE(fs::is_symlink(to / "linked-dir"));
  EXPECT_EQ(fs::status(to / "run.sh").permissions() & fs::perms::all, fs::perms(0755));
  // exists follows links too, and the targets of both outward links are there, so either one
  // copied as a link would also be caught here.
  for (const char* left_out : {".env", ".env.local", ".DS_Store", ".git", "node_modules", "src/node_modules",
                               "outward.txt", "outward-dir"}) {
    EXPECT_FALSE(fs::exists(to / left_out)) << left_out;
  }
}

TEST(CopyDir, StopsAtTheFirstErrorAndKeepsWhatWasCopied) {
  TempDir dir;
  fs::path from = dir / "from";
  write_text(from / "a.txt", "a");
  write_text(from / "blocked.txt", "b");
  fs::create_directories(dir / "to/blocked.txt");  // a folder where the file must go
  auto copied = publish::copy_dir(from, dir / "to");
  ASSERT_FALSE(copied);
  EXPECT_NE(copied.error().find("blocked.txt"), std::string::npos) << copied.error();
  // A source folder that does not exist is an error, not an empty copy.
  EXPECT_FALSE(publish::copy_dir(dir / "nowhere", dir / "to2"));
}

TEST(CopyDir, PassesOverBrokenLinks) {
  TempDir dir;
  write_text(dir / "from/a.txt", "a");
  fs::create_symlink(dir / "missing", dir / "from/dangling");
  ASSERT_TRUE(publish::copy_dir(dir / "from", dir / "to"));
  EXPECT_EQ(platform::read_file(dir / "to/a.txt").value_or(""), "a");
  EXPECT_FALSE(fs::exists(dir / "to/dangling"));
}

TEST(ProjectList, SortsNewestFirstKeepingTiesInOrderAndWritesItems) {
  // b and d tie at 30, a and c at 10. Newest first with ties in their given order makes b, d, e,
  // a, c, which calls for a stable sort.
  std::vector<publish::ProjectEntry> entries = {
      {"a", 10, "/d/a"}, {"b", 30, "/d/b"}, {"c", 10, "/d/c"}, {"d", 30, "/d/d"}, {"e", 20, "/d/e"}};
  publish::sort_projects(entries);
  std::string order;
  for (const auto& e : entries) order += e.name;
  EXPECT_EQ(order, "bdeac");
  EXPECT_EQ(publish::project_item_json({"my \"site\"", 1700000000, "/data/projects/x"}),
            R"({"project":"my \"site\"","ts":1700000000,"dir":"/data/projects/x"})");
}

}  // namespace
