#include "publish/page_list.h"

#include <filesystem>
#include <gtest/gtest.h>

#include "support/control_server.h"
#include "support/http_client.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

using test_support::control_server;
using test_support::http_get;
using test_support::write_text;

// A project without index.html previews as the list of its pages, each a link that opens;
// a project with one previews its page as before; names are escaped in the list and its links.
TEST(PageList, AProjectWithoutAStartPageListsItsPages) {
  const fs::path projects = control_server().data_dir / "projects";
  write_text(projects / "about-only/about.html", "<h1>About</h1>");
  write_text(projects / "about-only/Team <b>.HTML", "<h1>Team</h1>");
  write_text(projects / "about-only/notes.txt", "not a page");
  write_text(projects / "about-only/.hidden.html", "hidden");
  write_text(projects / "about-only/sub/deep.html", "one level down");
  write_text(projects / "with-index/index.html", "<p>start</p>");
  write_text(projects / "with-index/about.html", "<p>about</p>");
  fs::create_directories(projects / "empty-one");
  std::error_code ignored;
  fs::create_directory_symlink(projects / "about-only", projects / "linked", ignored);
  fs::create_symlink(projects / "with-index/about.html", projects / "about-only/linked.html", ignored);

  auto listed = http_get("/preview/about-only/");
  EXPECT_EQ(listed.status, 200);
  EXPECT_EQ(listed.header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(listed.body.find("<a href=\"about.html\">about.html</a>"), std::string::npos) << listed.body;
  EXPECT_NE(listed.body.find("<a href=\"Team%20%3Cb%3E.HTML\">Team &lt;b&gt;.HTML</a>"), std::string::npos) << listed.body;
  for (const char* absent : {"notes.txt", "hidden", "deep.html", "linked.html"}) {
    EXPECT_EQ(listed.body.find(absent), std::string::npos) << absent;
  }
  EXPECT_EQ(http_get("/preview/about-only/about.html").body, "<h1>About</h1>");

  EXPECT_EQ(http_get("/preview/with-index/").body, "<p>start</p>");
  EXPECT_NE(http_get("/preview/empty-one/").body.find("This project has no page yet."), std::string::npos);
  // A missing folder or a subfolder is not found; a link or a path that names no project is
  // refused before any folder is looked at.
  for (auto [target, status] : std::vector<std::pair<const char*, int>>{
           {"/preview/nowhere/", 404}, {"/preview/about-only/sub/", 404}, {"/preview/linked/", 403}, {"/preview/", 403}}) {
    EXPECT_EQ(http_get(target).status, status) << target;
  }
  EXPECT_EQ(publish::project_pages("about-only"), (std::vector<std::string>{"Team <b>.HTML", "about.html"}));
  EXPECT_EQ(publish::project_pages("linked"), std::nullopt);
}

}  // namespace
