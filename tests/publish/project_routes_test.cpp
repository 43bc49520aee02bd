/*
 * Drives the project routes over HTTP (list, history, restore, snapshot) and then inspects the
 * page files and repositories with real git. A typical test builds a project with one commit per
 * page version, disturbs it with an edit, a hook, a failing git step, a full disk or a link, sends
 * a request and compares status, body, page and commit count. CommandSpy records the commands run
 * while it lives, which lets the refusal tests show that nothing was started. Several tests reuse
 * the name "demo" and count its commits, so each relies on starting without one left over.
 */
#include "publish/project_routes.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/files.h"
#include "platform/unicode.h"
#include "support/command_spy.h"
#include "support/control_server.h"
#include "support/git.h"
#include "support/http_client.h"
#include "support/small_disk.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

using test_support::commit_count;
using test_support::control_server;
using test_support::git;
using test_support::http_get;
using test_support::http_post;
using test_support::write_text;

fs::path projects() { return control_server().data_dir / "projects"; }

// Sets the time of index.html and not of the folder, because the list takes its order and "ts"
// from the page. The file clock may have another epoch than the system clock, so seconds since
// 1970 have to be converted.
void set_page_time(const fs::path& folder, long long seconds) {
  auto at = std::chrono::file_clock::from_sys(std::chrono::sys_seconds(std::chrono::seconds(seconds)));
  fs::last_write_time(folder / "index.html", at);
}

// A project with one commit per page version, oldest first.
fs::path project_with_versions(const std::string& name, const std::vector<std::string>& pages) {
  // A name such as "../elsewhere" gives a repository beside the projects folder, which a test can
  // then link to from inside.
  fs::path folder = projects() / name;
  for (size_t i = 0; i < pages.size(); ++i) {
    write_text(folder / "index.html", pages[i]);
    // Running init again for later versions does no harm, as git keeps an existing repository's
    // commits. The write comes first because it creates the folder that git runs in.
    git(folder, {"init", "-q"});
    git(folder, {"add", "-A"});
    // The identity is passed for this one command, so the commit works on a machine without any
    // git configuration.
    git(folder, {"-c", "user.email=t@example.test", "-c", "user.name=T", "commit", "-q", "-m", "version " + std::to_string(i + 1)});
  }
  return folder;
}

// Gives the body only; a test that also checks the status calls http_post itself.
std::string post(const std::string& target, const json& body) { return http_post(target, body.dump()).body; }

TEST(ProjectsRoute, ListsTheTwelveNewestProjectsWithAPage) {
  control_server();
  for (int i = 0; i < 13; ++i) {
    fs::path folder = projects() / ("p" + std::to_string(i));
    write_text(folder / "index.html", "page");
    // p4 to p12 get nine distinct times, 1700000004 to 1700000012. With p0 to p3 tied there are 13
    // projects for 12 places, so exactly one of the tied four must drop out.
    set_page_time(folder, 1700000000 + (i < 4 ? 0 : i));  // p0..p3 share the oldest time
  }
  write_text(projects() / "no-page/readme.txt", "x");
  write_text(projects() / "web-app/package.json", "{}");
  // A folder named index.html is no page, so this project must stay out of the list like the two
  // above.
  fs::create_directories(projects() / "folder-page/index.html");

  auto answer = http_get("/api/projects");
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.header("Access-Control-Allow-Origin"), "*");
  auto list = json::parse(answer.body)["projects"];
  ASSERT_EQ(list.size(), 12u);
  for (int i = 0; i < 9; ++i) EXPECT_EQ(list[i]["project"], "p" + std::to_string(12 - i));
  // Three of the four with the oldest time are kept, in the order the folder lists them.
  std::vector<std::string> tied;
  // The order of a directory listing is not specified, so the test reads it and does not assume
  // p0, p1, p2. The route has to keep that order among equal times, and nothing may change the
  // folder between the request and this loop.
  for (const auto& entry : fs::directory_iterator(projects())) {
    std::string name = entry.path().filename().string();
    if (name == "p0" || name == "p1" || name == "p2" || name == "p3") tied.push_back(name);
  }
  for (int i = 0; i < 3; ++i) EXPECT_EQ(list[9 + i]["project"], tied[i]);
  EXPECT_EQ(list[0]["ts"], 1700000012);
  EXPECT_EQ(list[0]["dir"], (projects() / "p12").string());
  // Parsing loses the order of the keys, so the raw text is compared to show that "project" comes
  // first in an entry.
  EXPECT_EQ(answer.body.substr(0, 25), R"({"projects":[{"project":")");
}

TEST(ProjectsRoute, MissingProjectsFolderGivesAnEmptyList) {
  fs::remove_all(projects());
  EXPECT_EQ(http_get("/api/projects").body, R"({"projects":[]})");
}

TEST(HistoryRoute, ListsCommitsNewestFirstWithHashTimeAndSubject) {
  fs::path folder = project_with_versions("demo", {"one", "two", "three"});
  git(folder, {"-c", "user.email=t@example.test", "-c", "user.name=T", "commit", "-q", "--allow-empty", "-m", "has\ttab"});
  auto answer = http_get("/api/history?project=demo");
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.header("Access-Control-Allow-Origin"), "*");
  auto history = json::parse(answer.body)["history"];
  ASSERT_EQ(history.size(), 3u);  // the subject with a tab splits into four fields and is left out
  EXPECT_EQ(history[0]["subject"], "version 3");
  EXPECT_EQ(history[2]["subject"], "version 1");
  // The commit with the tab is HEAD, so "version 3" is HEAD~1. rev-parse ends its output with a
  // newline, and the first 40 characters are the hash alone.
  EXPECT_EQ(history[0]["hash"], git(folder, {"rev-parse", "HEAD~1"}).substr(0, 40));
  EXPECT_EQ(std::to_string(history[0]["ts"].get<long long>()) + "\n", git(folder, {"log", "-1", "--format=%ct", "HEAD~1"}));
  EXPECT_EQ(answer.body.substr(0, 20), R"({"history":[{"hash":)");
}

TEST(HistoryRoute, RefusedOrUnknownProjectsGiveAnEmptyHistoryAndRunNothing) {
  project_with_versions("demo", {"one"});
  // git also searches the parent folders for a repository, so a plain git log in this folder would
  // find the outer one and list its commit.
  write_text(projects() / "bare/index.html", "no repository");
  // The data folder sits inside another repository: a project without its own must not show it.
  git(control_server().data_dir, {"init", "-q"});
  git(control_server().data_dir, {"-c", "user.email=t@example.test", "-c", "user.name=T", "commit", "-q", "--allow-empty", "-m", "outer"});
  fs::create_directory_symlink(control_server().data_dir, projects() / "up");
  for (const char* target : {"/api/history?project=bare", "/api/history?project=missing", "/api/history",
                             "/api/history?x=1", "/api/history?project=", "/api/history?project=..",
                             "/api/history?project=.", "/api/history?project=demo/..", "/api/history?project=up"}) {
    auto got = http_get(target);
    EXPECT_EQ(got.body, R"({"history":[]})") << target << " status " << got.status;
  }
  // The spy starts after the loop above and covers only targets refused by name or as a link. For
  // "bare" and "missing" the test checks the empty history but not whether git ran.
  test_support::CommandSpy spy({"git"});
  for (const char* target : {"/api/history?project=..", "/api/history?project=a/b", "/api/history?project=up"}) {
    http_get(target);
  }
  EXPECT_TRUE(spy.calls().empty()) << spy.log();
  // The query ends at a second "?", and other pieces may come first.
  platform::http::Request two_marks{.method = "GET", .target = "/api/history?a=1&project=demo?x"};
  // The route is called as a function, so the odd target reaches it exactly as written. One commit
  // in the answer shows that the project was read as "demo" and not as "demo?x".
  auto answer = publish::history_route(two_marks);
  EXPECT_EQ(json::parse(std::get<std::string>(answer.body))["history"].size(), 1u);
}

TEST(RestoreRoute, PutsTheEarlierPageBackAndCommitsIt) {
  fs::path folder = project_with_versions("demo", {"<p>one</p>", "<p>two</p>"});
  std::string first = git(folder, {"rev-parse", "HEAD~1"}).substr(0, 40);
  auto answer = http_post("/api/restore", json{{"project", "demo"}, {"hash", first}}.dump());
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, R"({"ok":true,"preview":"/preview/demo/"})");
  EXPECT_EQ(answer.header("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(platform::read_file(folder / "index.html").value(), "<p>one</p>");
  // Two versions and the restore's own commit: the history grows and is never wound back to the
  // old version.
  EXPECT_EQ(commit_count(folder), 3);
  EXPECT_EQ(git(folder, {"log", "-1", "--format=%s|%an"}), "Restored " + first.substr(0, 7) + "|Sorvanel\n");
}

// An edit of the page that no commit holds (made by an editor, or by an agent turn not yet
// committed, staged or not, or a page never committed) is committed under a subject of its own
// before the restore writes the old page over it; a page without such an edit gets no such commit.
TEST(RestoreRoute, ARestoreOverAnUncommittedEditKeepsTheEditInTheHistory) {
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> edit;
    // True where index.html exists and differs from the last commit. Another changed file or a
    // deleted page leaves no page edit to keep.
    bool kept;
  } cases[] = {
      {"edited", [](const fs::path& f) { write_text(f / "index.html", "<p>unsaved edit</p>"); }, true},
      {"staged", [](const fs::path& f) {
         write_text(f / "index.html", "<p>unsaved edit</p>");
         git(f, {"add", "index.html"});
       }, true},
      {"untracked", [](const fs::path& f) {
         // Takes the page out of the index but leaves the file on disk; the commit that follows
         // makes it a file git does not track.
         git(f, {"rm", "-q", "--cached", "index.html"});
         git(f, {"-c", "user.email=t@example.test", "-c", "user.name=T", "commit", "-q", "-m", "page untracked"});
         write_text(f / "index.html", "<p>unsaved edit</p>");
       }, true},
      {"other-file", [](const fs::path& f) { write_text(f / "notes.txt", "not the page"); }, false},
      {"deleted", [](const fs::path& f) { fs::remove(f / "index.html"); }, false},
  };
  for (const auto& c : cases) {
    fs::path folder = project_with_versions(c.name, {"<p>one</p>", "<p>two</p>"});
    std::string first = git(folder, {"rev-parse", "HEAD~1"}).substr(0, 40);
    c.edit(folder);
    // Counted after the edit, because the untracked case makes a commit of its own: 3 before the
    // restore, 5 after it.
    int before = commit_count(folder);
    auto answer = http_post("/api/restore", json{{"project", c.name}, {"hash", first}}.dump());
    EXPECT_EQ(answer.status, 200) << c.name;
    EXPECT_EQ(platform::read_file(folder / "index.html").value(), "<p>one</p>") << c.name;
    EXPECT_EQ(git(folder, {"log", "-1", "--format=%s"}), "Restored " + first.substr(0, 7) + "\n") << c.name;
    // The tree must be clean in every case, so notes.txt of the "other-file" case may not stay
    // behind as an uncommitted change either.
    EXPECT_EQ(git(folder, {"status", "--porcelain"}), "") << c.name;
    if (!c.kept) {
      EXPECT_EQ(commit_count(folder), before + 1) << c.name;
      continue;
    }
    EXPECT_EQ(commit_count(folder), before + 2) << c.name;
    // The order matters: the kept edit is HEAD~1 and the restore is HEAD, so the page as it now
    // stands belongs to the last commit.
    EXPECT_EQ(git(folder, {"log", "-1", "--format=%s|%an", "HEAD~1"}),
              "Edit kept before restoring " + first.substr(0, 7) + "|Sorvanel\n") << c.name;
    EXPECT_EQ(git(folder, {"show", "HEAD~1:index.html"}), "<p>unsaved edit</p>") << c.name;
    // The history route lists it, so the edit can itself be restored.
    auto history = json::parse(http_get("/api/history?project=" + c.name).body)["history"];
    ASSERT_GE(history.size(), 2u) << c.name;
    EXPECT_EQ(history[1]["subject"], "Edit kept before restoring " + first.substr(0, 7)) << c.name;
  }
}

// In git's notation ":index.html", with nothing before the colon, names the page in the index. The
// route has to read that page before it commits the unsaved edit, because staging the edit would
// overwrite the very version asked for.
TEST(RestoreRoute, EmptyHashTakesTheStagedPage) {
  fs::path folder = project_with_versions("demo", {"<p>one</p>"});
  write_text(folder / "index.html", "<p>staged</p>");
  git(folder, {"add", "index.html"});
  write_text(folder / "index.html", "<p>unsaved edit</p>");
  EXPECT_EQ(http_post("/api/restore", R"({"project":"demo","hash":""})").status, 200);
  EXPECT_EQ(platform::read_file(folder / "index.html").value(), "<p>staged</p>");
}

TEST(RestoreRoute, RefusesBadInputAndUnknownVersionsWithoutChangingAnything) {
  fs::path folder = project_with_versions("demo", {"<p>one</p>", "<p>two</p>"});
  // A real repository outside the projects folder, reached by the link below; its page and commit
  // count at the end show that no request got through to it.
  fs::path outside = project_with_versions("../elsewhere", {"<p>outside</p>"});
  fs::create_directory_symlink(outside, projects() / "link");
  const std::string refused = R"({"error":"could not restore that version"})";
  struct Case {
    std::string body;
    // Only the well-formed hash that names no commit gets as far as git. A hash that begins with a
    // dash would be taken for an option, so it is turned away before git starts, as are project
    // names that lead elsewhere.
    bool runs_git;
  } cases[] = {
      {R"({"project":"demo","hash":"0123456789abcdef0123456789abcdef01234567"})", true},
      {R"({"project":"demo","hash":"-x"})", false},
      {R"({"project":"demo","hash":"--output=/tmp/x"})", false},
      {R"({"project":"","hash":"HEAD"})", false},
      {R"({"project":"..","hash":"HEAD"})", false},
      {R"({"project":"demo/../demo","hash":"HEAD"})", false},
      {R"({"project":"link","hash":"HEAD"})", false},
      {R"({"project":"missing","hash":"HEAD"})", false},  // git cannot start in a missing folder
      {R"({"project":7,"hash":"HEAD"})", false},
      {"not json", false},
      {"", false},
  };
  for (const auto& c : cases) {
    // A new spy for each case, so the calls of one case do not count for the next.
    test_support::CommandSpy spy({"git"});
    auto answer = http_post("/api/restore", c.body);
    EXPECT_EQ(answer.status, 400) << c.body;
    EXPECT_EQ(answer.body, refused) << c.body;
    EXPECT_EQ(spy.calls().empty(), !c.runs_git) << c.body << "\n" << spy.log();
  }
  // Checked once after all cases, which is enough because a change made by any of them would still
  // show here.
  EXPECT_EQ(platform::read_file(folder / "index.html").value(), "<p>two</p>");
  EXPECT_EQ(platform::read_file(outside / "index.html").value(), "<p>outside</p>");
  EXPECT_EQ(commit_count(folder), 2);
  EXPECT_EQ(commit_count(outside), 1);
}

TEST(RestoreRoute, RestoringTheCurrentVersionSucceedsWithoutANewCommit) {
  // With a single version the page on disk already equals the one asked for, so git has nothing to
  // commit. That counts as success and not as a failed commit.
  fs::path folder = project_with_versions("demo", {"<p>one</p>"});
  std::string head = git(folder, {"rev-parse", "HEAD"}).substr(0, 40);
  auto answer = http_post("/api/restore", json{{"project", "demo"}, {"hash", head}}.dump());
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, R"({"ok":true,"preview":"/preview/demo/"})");
  EXPECT_EQ(commit_count(folder), 1);
}

TEST(RestoreRoute, APageThatCannotBeWrittenOrCommittedAnswersAnErrorAndChangesNothing) {
  const std::string refused = R"({"error":"could not restore that version"})";
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> break_it;
    // Empty for the cases in which break_it alone causes the failure; otherwise FailingGit makes
    // this one step end with status 128.
    std::string failing_step;  // a git step that fails, if any
  } cases[] = {
      // A folder stands where the page must go: the write fails.
      {"folder-page", [](const fs::path& f) { fs::remove(f / "index.html"); fs::create_directories(f / "index.html/x"); }, ""},
      // A hook refuses the commit, as real git runs it.
      {"hook", [](const fs::path& f) {
         write_text(f / ".git/hooks/pre-commit", "#!/bin/sh\necho no >&2\nexit 1\n");
         fs::permissions(f / ".git/hooks/pre-commit", fs::perms::owner_all);
       }, ""},
      {"stage", [](const fs::path&) {}, "add"},
      {"status", [](const fs::path&) {}, "status"},
      {"commit", [](const fs::path&) {}, "commit"},
  };
  for (const auto& c : cases) {
    fs::path folder = project_with_versions(c.name, {"<p>one</p>", "<p>two</p>"});
    std::string first = git(folder, {"rev-parse", "HEAD~1"}).substr(0, 40);
    c.break_it(folder);
    test_support::HttpResult answer;
    {
      // The optional creates the failing git only for cases that name a step. The block ends it
      // before commit_count below, which needs a working git.
      std::optional<test_support::FailingGit> failing;
      if (!c.failing_step.empty()) failing.emplace(c.failing_step, "fatal: " + c.failing_step + " failed", 128);
      answer = http_post("/api/restore", json{{"project", c.name}, {"hash", first}}.dump());
    }
    EXPECT_EQ(answer.status, 400) << c.name;
    EXPECT_EQ(answer.body, refused) << c.name;
    EXPECT_EQ(commit_count(folder), 2) << c.name;
    // In the "folder-page" case a folder stands at index.html, so there is no page to read.
    if (c.name != "folder-page") EXPECT_EQ(platform::read_file(folder / "index.html").value(), "<p>two</p>") << c.name;
    std::vector<std::string> left;  // no temporary page is left behind
    for (const auto& entry : fs::directory_iterator(folder)) left.push_back(entry.path().filename().string());
    std::ranges::sort(left);
    // .git and index.html are all the project had, so any other name would be something the failed
    // restore left there.
    EXPECT_EQ(left, (std::vector<std::string>{".git", "index.html"})) << c.name;
  }
}

TEST(ProjectRoutes, FullOrReadOnlyDiskFailsSnapshotAndRestoreAndKeepsTheEdit) {
  for (const std::string name : {"full", "read-only"}) {
    // The disk takes the place of the project's folder, so it has to exist before the project is
    // made in it. Its size is 1 << 20, or 1,048,576 bytes.
    test_support::SmallDisk disk(projects() / name, 1 << 20);
    // GTEST_SKIP returns from the whole test, so a machine that cannot provide such a disk skips
    // both cases.
    if (!disk.error().empty()) GTEST_SKIP() << disk.error();
    fs::path folder = project_with_versions(name, {"<p>one</p>", "<p>two</p>"});
    std::string first = git(folder, {"rev-parse", "HEAD~1"}).substr(0, 40);
    // The edit has to be written while there is still room and the disk can still be written to.
    write_text(folder / "index.html", "<p>unsaved edit</p>");
    // The filler lies inside .git, where git does not report it as an untracked file of the
    // project.
    if (name == "full") disk.fill(folder / ".git/filler");
    else ASSERT_TRUE(disk.make_read_only());

    auto snapshot = http_post("/api/snapshot", json{{"dir", folder.string()}}.dump());
    EXPECT_EQ(snapshot.status, 400) << name << ": " << snapshot.body;
    auto error = json::parse(snapshot.body).value("error", "");
    // The wording depends on git and the system, so the test asks only for a message that is not
    // blank.
    EXPECT_FALSE(platform::trim_white(error).empty()) << name << ": " << snapshot.body;

    auto restore = http_post("/api/restore", json{{"project", name}, {"hash", first}}.dump());
    EXPECT_EQ(restore.status, 400) << name;
    EXPECT_EQ(restore.body, R"({"error":"could not restore that version"})") << name;

    EXPECT_EQ(platform::read_file(folder / "index.html").value(), "<p>unsaved edit</p>") << name;
    EXPECT_EQ(commit_count(folder), 2) << name;
  }
}

// Whatever room is left on the disk, a restore either keeps the unsaved edit in a commit, puts
// the version back and commits it, or leaves the page (never saved) as it was: it never answers
// a failure after replacing the page. The repository (its history and its index) is then as it
// was, or holds the kept edit as its last commit, with an index to match.
TEST(ProjectRoutes, ARestoreOnANearlyFullDiskIsAllOrNothing) {
  std::vector<int> outcomes;
  // Bytes left free, raised in small steps so that the disk can run out at different points of the
  // restore: while the edit is kept, while the page is written or while it is committed.
  for (uintmax_t room : {0, 4096, 8192, 12288, 16384, 24576, 32768, 1 << 20}) {
    std::string name = "nearly-full-" + std::to_string(room);
    test_support::SmallDisk disk(projects() / name, 2 << 20);
    if (!disk.error().empty()) GTEST_SKIP() << disk.error();
    fs::path folder = project_with_versions(name, {"<p>one</p>", "<p>two</p>"});
    std::string first = git(folder, {"rev-parse", "HEAD~1"}).substr(0, 40);
    std::string head = git(folder, {"rev-parse", "HEAD"});
    write_text(folder / "index.html", "<p>unsaved edit</p>");
    // The exact bytes of the index, taken before the disk is filled, to show later that a failed
    // restore left it alone.
    std::string index = platform::read_file(folder / ".git/index").value();
    fs::path filler = folder / ".git/filler";
    disk.fill(filler);
    // Shortening the filler by "room" bytes frees that much space. The sizes are unsigned, so a
    // filler smaller than "room" is cut to 0 instead of letting the subtraction wrap to a huge
    // number.
    fs::resize_file(filler, fs::file_size(filler) > room ? fs::file_size(filler) - room : 0);

    auto restore = http_post("/api/restore", json{{"project", name}, {"hash", first}}.dump());
    outcomes.push_back(restore.status);
    // Removed before the checks, as git may write to the repository even when it only reports its
    // status.
    fs::remove(filler);
    if (restore.status == 200) {
      EXPECT_EQ(platform::read_file(folder / "index.html").value(), "<p>one</p>") << room;
      // Two versions, the kept edit and the restore make four commits.
      EXPECT_EQ(commit_count(folder), 4) << room;
      EXPECT_EQ(git(folder, {"show", "HEAD~1:index.html"}), "<p>unsaved edit</p>") << room;
      EXPECT_EQ(git(folder, {"status", "--porcelain"}), "") << room;
    } else {
      EXPECT_EQ(restore.body, R"({"error":"could not restore that version"})") << room;
      EXPECT_EQ(platform::read_file(folder / "index.html").value(), "<p>unsaved edit</p>") << room;
      if (git(folder, {"rev-parse", "HEAD"}) == head) {
        // The index is compared byte for byte before any git status runs in this branch, since
        // status may refresh the index and rewrite it.
        EXPECT_EQ(platform::read_file(folder / ".git/index").value(), index) << room;
      } else {
        // The edit was committed and a later step failed: exactly one commit was added and the
        // page still holds the edit, so the tree is clean.
        EXPECT_EQ(git(folder, {"rev-parse", "HEAD~1"}), head) << room;
        EXPECT_EQ(git(folder, {"show", "HEAD:index.html"}), "<p>unsaved edit</p>") << room;
        EXPECT_EQ(git(folder, {"status", "--porcelain"}), "") << room;
      }
    }
    std::vector<std::string> left;  // nothing set aside is left behind
    for (const auto& entry : fs::directory_iterator(folder)) left.push_back(entry.path().filename().string());
    for (const auto& entry : fs::directory_iterator(folder / ".git")) {
      // .git holds many files of its own, so only names with this prefix count as left behind.
      if (entry.path().filename().string().starts_with("sorvanel-")) left.push_back(entry.path().string());
    }
    std::ranges::sort(left);
    EXPECT_EQ(left, (std::vector<std::string>{".git", "index.html"})) << room;
  }
  // Only the two ends are fixed: no room must fail and 1 MiB must succeed. Where the change falls
  // in between depends on the file system and on git.
  EXPECT_EQ(outcomes.front(), 400);
  EXPECT_EQ(outcomes.back(), 200);
}

// A project folder that is a link (the agent can make one, to the home folder say), or a projects
// folder that is one, is no project for any route that takes a project's name or folder: nothing
// runs there and nothing is written there.
TEST(ProjectRoutes, AProjectFolderThatIsALinkIsNoProjectForAnyRoute) {
  test_support::TempDir outside;
  // One level below the temporary folder, so that linking the projects folder to that outer folder
  // makes "home" look like a project in it.
  fs::path home = outside / "home";
  write_text(home / "index.html", "<p>not a project</p>");
  // Gives npm a script to run, so the spy would notice a preview that took this folder for a
  // project.
  write_text(home / "package.json", R"({"scripts":{"dev":"vite"}})");
  git(home, {"init", "-q"});
  git(home, {"add", "-A"});
  git(home, {"-c", "user.email=t@example.test", "-c", "user.name=T", "commit", "-q", "-m", "mine"});
  std::string head = git(home, {"rev-parse", "HEAD"}).substr(0, 40);
  // Compares names at every depth, .git included, so a file added or removed anywhere below the
  // folder shows. It does not compare contents.
  auto listing = [&] {
    std::vector<std::string> names;
    for (const auto& entry : fs::recursive_directory_iterator(home)) names.push_back(entry.path().string());
    std::ranges::sort(names);
    return names;
  };
  auto before = listing();
  fs::create_directory_symlink(home, projects() / "evil");
  struct Case {
    const char* method;
    std::string target;
    json body;
    int status;
    // Left empty where only the status is checked, as for publish.
    std::string answer;
  };
  // Built anew for each folder, because the targets and bodies carry its name: "evil" in the first
  // round and "home" in the second.
  auto cases = [&](const fs::path& folder) {
    return std::vector<Case>{
        {"GET", "/api/history?project=" + folder.filename().string(), nullptr, 200, R"({"history":[]})"},
        {"POST", "/api/restore", {{"project", folder.filename().string()}, {"hash", head}}, 400,
         R"({"error":"could not restore that version"})"},
        {"POST", "/api/snapshot", {{"dir", folder.string()}}, 400, R"({"error":"Project directory not found."})"},
        {"POST", "/api/publish", {{"dir", folder.string()}}, 400, ""},
        {"POST", "/api/export", {{"project", folder.filename().string()}}, 404, R"({"error":"project not found"})"},
        {"POST", "/api/preview", {{"project", folder.filename().string()}}, 200,
         json{{"url", "/preview/" + folder.filename().string() + "/"}}.dump()},
    };
  };
  // Starts after the git commands of the setup and lives through both rounds, so anything it
  // records was run by a route. The preview answers 200 here, so its status alone would not show
  // whether something started.
  test_support::CommandSpy spy({"git", "npm"});
  auto check = [&](const fs::path& folder) {
    for (const Case& c : cases(folder)) {
      auto answer = test_support::http({.method = c.method, .target = c.target, .body = c.body.is_null() ? "" : c.body.dump()});
      EXPECT_EQ(answer.status, c.status) << c.target << " " << folder;
      if (!c.answer.empty()) EXPECT_EQ(answer.body, c.answer) << c.target << " " << folder;
    }
  };
  check(projects() / "evil");

  // The projects folder itself replaced by a link to the folder around the home folder.
  fs::path real_projects = control_server().data_dir / "projects-real";
  fs::rename(projects(), real_projects);
  fs::create_directory_symlink(outside.path(), projects());
  check(projects() / "home");
  // Removes the link itself and not the folder it points to; the real folder can then take its
  // name back for later tests.
  fs::remove(projects());
  fs::rename(real_projects, projects());

  // Read before commit_count below, which runs git itself and would otherwise appear among the
  // spy's calls.
  EXPECT_TRUE(spy.calls().empty()) << spy.log();
  EXPECT_EQ(listing(), before);
  EXPECT_EQ(commit_count(home), 1);
}

// Starts each test with a page but no repository, so the first snapshot has to create one before
// it can commit.
class SnapshotRoute : public ::testing::Test {
 protected:
  fs::path folder = projects() / "demo";
  void SetUp() override { write_text(folder / "index.html", "<p>one</p>"); }
  std::string snapshot(const fs::path& dir) { return post("/api/snapshot", json{{"dir", dir.string()}}); }
};

TEST_F(SnapshotRoute, CommitsChangesAndReportsCleanWhenNothingChanged) {
  EXPECT_EQ(snapshot(folder), R"({"status":"saved"})");
  EXPECT_EQ(commit_count(folder), 1);
  EXPECT_EQ(git(folder, {"log", "-1", "--format=%an"}), "Sorvanel\n");
  // Only the start of the subject is checked; the rest is left open.
  EXPECT_TRUE(git(folder, {"log", "-1", "--format=%s"}).starts_with("Sorvanel snapshot 1"));
  EXPECT_EQ(snapshot(folder), R"({"status":"clean"})");
  EXPECT_EQ(commit_count(folder), 1);
  write_text(folder / "index.html", "<p>two</p>");
  // This spells the same folder as "demo/./", which must still be recognised as the project.
  EXPECT_EQ(snapshot(folder / "." / "" ), R"({"status":"saved"})");
  EXPECT_EQ(commit_count(folder), 2);
}

TEST_F(SnapshotRoute, RefusesMissingAndOutsideFoldersWithoutRunningAnything) {
  write_text(control_server().data_dir / "outside/index.html", "x");
  fs::create_directory_symlink(control_server().data_dir / "outside", projects() / "link");
  test_support::CommandSpy spy({"git", "curl"});
  // Two kinds of refusal: without a usable text in "dir" the answer is "no project", while a path
  // that is not a project's own folder is not found. The second kind covers the projects folder
  // itself, a path below a project, a link and a relative path.
  struct Case {
    std::string body;
    std::string answer;
  } cases[] = {
      {R"({"dir":""})", R"({"error":"no project"})"},
      {R"({})", R"({"error":"no project"})"},
      {R"({"dir":5})", R"({"error":"no project"})"},
      {"dir=/x", R"({"error":"no project"})"},
      {json{{"dir", (control_server().data_dir / "outside").string()}}.dump(), R"({"error":"Project directory not found."})"},
      {json{{"dir", (projects() / "link").string()}}.dump(), R"({"error":"Project directory not found."})"},
      {json{{"dir", (folder / "..").string()}}.dump(), R"({"error":"Project directory not found."})"},
      {json{{"dir", projects().string()}}.dump(), R"({"error":"Project directory not found."})"},
      {json{{"dir", (folder / "sub").string()}}.dump(), R"({"error":"Project directory not found."})"},
      {json{{"dir", (projects() / "missing").string()}}.dump(), R"({"error":"Project directory not found."})"},
      {json{{"dir", "relative/demo"}}.dump(), R"({"error":"Project directory not found."})"},
  };
  for (const auto& c : cases) {
    auto answer = http_post("/api/snapshot", c.body);
    EXPECT_EQ(answer.status, 400) << c.body;
    EXPECT_EQ(answer.body, c.answer) << c.body;
  }
  EXPECT_TRUE(spy.calls().empty()) << spy.log();
  // Had the snapshot followed the link, the repository would have been created here.
  EXPECT_FALSE(fs::exists(control_server().data_dir / "outside/.git"));
}

TEST_F(SnapshotRoute, FailingCommitAnswersWithGitsErrorText) {
  git(folder, {"init", "-q"});
  write_text(folder / ".git/hooks/pre-commit", "#!/bin/sh\necho '  the hook says no  ' >&2\nexit 1\n");
  // git runs a hook only if the file is executable.
  fs::permissions(folder / ".git/hooks/pre-commit", fs::perms::owner_all);
  auto answer = http_post("/api/snapshot", json{{"dir", folder.string()}}.dump());
  EXPECT_EQ(answer.status, 400);
  // The hook's text comes back without the blanks around it, so the message can be shown as it is.
  EXPECT_EQ(answer.body, R"({"error":"the hook says no"})");
}

TEST_F(SnapshotRoute, EveryGitStepThatFailsAnswersItsErrorNeverCleanOrSaved) {
  struct Case {
    std::string step;  // the git step the stand-in fails ("" for no git at all)
    std::string said;  // what it writes to standard error
    int status;
    // False for the init cases, since init has something to do only where there is no repository
    // yet.
    bool has_repository;
    std::string error;
  } cases[] = {
      {"init", "  fatal: cannot mkdir .git \n", 128, false, "fatal: cannot mkdir .git"},
      {"init", "", 128, false, "git could not create the repository (it ended with status 128)."},
      {"add", "fatal: Unable to create index.lock: No space left on device", 128, true,
       "fatal: Unable to create index.lock: No space left on device"},
      {"add", "\n\t", 1, true, "git could not stage the changes (it ended with status 1)."},
      {"status", "fatal: unable to read index", 128, true, "fatal: unable to read index"},
      {"status", "", 128, true, "git could not read the status (it ended with status 128)."},
      {"commit", "", 1, true, "git could not commit (it ended with status 1)."},
      {"", "", 0, true, "could not start git: No such file or directory"},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Each case gets a project of its own, so a repository made for one cannot spare the next its
    // init step.
    fs::path project = projects() / ("step-" + std::to_string(n++));
    write_text(project / "index.html", "<p>edit</p>");
    if (c.has_repository) git(project, {"init", "-q"});
    test_support::HttpResult answer;
    {
      test_support::FailingGit failing(c.step, c.said, c.status);
      answer = http_post("/api/snapshot", json{{"dir", project.string()}}.dump());
    }
    EXPECT_EQ(answer.status, 400) << c.step << " " << c.said;
    // The extra parentheses are needed because the preprocessor does not group by braces: the
    // comma inside json{{...}} would split the macro's arguments.
    EXPECT_EQ(answer.body, (json{{"error", c.error}}.dump())) << c.step << " " << c.said;
    EXPECT_EQ(commit_count(project), 0) << c.step;
  }
}

TEST_F(SnapshotRoute, BrokenRepositoryAnswersGitsErrorInsteadOfClean) {
  git(folder, {"init", "-q"});
  write_text(folder / ".git/HEAD", "garbage\n");  // git no longer sees a repository: it exits 128
  // A git status that fails prints nothing on standard output, just as it does for a clean tree,
  // so the exit status has to tell the two apart.
  auto answer = http_post("/api/snapshot", json{{"dir", folder.string()}}.dump());
  EXPECT_EQ(answer.status, 400);
  EXPECT_NE(answer.body.find("not a git repository"), std::string::npos) << answer.body;
}

TEST_F(SnapshotRoute, ProjectWithARemotePushesPlainlyWithoutALink) {
  // The confined push writes only in the agent's own places: the remote lies in one of them.
  fs::create_directories(control_server().data_dir / "sandbox");
  test_support::TempDir remote_dir(control_server().data_dir / "sandbox");
  fs::path remote = remote_dir / "remote.git";
  // Bare, because git by default refuses a push to the branch that a normal repository has checked
  // out.
  git(remote_dir.path(), {"init", "-q", "--bare", remote.string()});
  EXPECT_EQ(snapshot(folder), R"({"status":"saved"})");
  git(folder, {"remote", "add", "origin", remote.string()});
  // -u records the upstream branch, so a later push needs no further arguments. It runs before the
  // spy starts and is not counted.
  git(folder, {"push", "-q", "-u", "origin", "HEAD"});
  write_text(folder / "index.html", "<p>two</p>");
  test_support::CommandSpy spy({"git", "curl"});
  EXPECT_EQ(snapshot(folder), R"({"status":"saved"})");
  // Equal hashes show that the new commit really reached the remote.
  EXPECT_EQ(git(remote, {"rev-parse", "HEAD"}), git(folder, {"rev-parse", "HEAD"}));
  EXPECT_EQ(spy.log().find("curl"), std::string::npos);
  // Nothing changed since: clean, and no push is tried.
  EXPECT_EQ(snapshot(folder), R"({"status":"clean"})");
  // The first and last place of "push" being the same rules out a second one; that the first took
  // place is shown by the equal hashes above.
  EXPECT_EQ(spy.log().find("push"), spy.log().rfind("push"));  // the one push of the saved snapshot
}

}  // namespace
