/*
 * Lays out files, links and special files in the folders of a running control server, requests
 * them over HTTP, and compares status, body and headers with what was laid out. Targets under
 * /preview/ are expected from the projects folder, those under /p/ from the published folder, and
 * the rest from the shell folder. Leaving a site's folder gives 403, a missing or hidden file
 * inside it 404, and a shell path that names no file gives the shell's index page. The tests write
 * into the folders control_server() reports, so the shared layout can be repeated, and the test
 * that moves a root puts it back. The last test calls serve_shell directly.
 */
#include "publish/static_files.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <span>
#include <sys/stat.h>

#include "support/control_server.h"
#include "support/hostile_tree.h"
#include "support/http_client.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

using test_support::control_server;
using test_support::http_get;
using test_support::write_text;

// Projects, a published site, and files just outside each root that must never be served.
void lay_out_files() {
  const auto& server = control_server();
  const fs::path data = server.data_dir;
  write_text(data / "projects/site/index.html", "<p>site</p>");
  write_text(data / "projects/site/app.css", "body{}");
  write_text(data / "projects/site/LOGO.PNG", "png");
  write_text(data / "projects/site/.env", "A=1");
  write_text(data / "projects/site/a b.txt", "spaced");
  write_text(data / "projects/site/caf\u00e9.txt", "accented");
  write_text(data / "projects/site/a+b.txt", "plus");
  write_text(data / "projects/site/sub/x.txt", "nested");
  write_text(data / "projects/site/.git/config", "[core]");
  write_text(data / "published/site/my photo.jpg", "photo");
  write_text(server.shell_dir / "my file.txt", "shell file");
  // The folder's name starts with "projects", so a containment check that compared path text
  // without the separator would take data/projects2/x.html for a file inside data/projects.
  write_text(data / "projects2/x.html", "sibling");
  write_text(data / "secret", "outside");
  write_text(data / "published/site/index.html", "<p>published</p>");
  write_text(server.shell_dir.parent_path() / "shell-secret.txt", "outside the shell");
  // Several tests call this function. Where a link is already there, creating it again fails, and
  // the error code takes that failure instead of an exception ending the test. The write_text
  // calls above come first because alias needs no target to exist, but the requests through it do.
  std::error_code ignored;
  fs::create_directory_symlink(data, data / "projects/leak", ignored);
  // Leads from one root into the other: /p/up/site/index.html would reach
  // projects/site/index.html, an existing file, so the expected 403 cannot come from a missing
  // target.
  fs::create_directory_symlink(data / "projects", data / "published/up", ignored);
  fs::create_symlink("/etc/hostname", server.shell_dir / "host", ignored);
  // Stays inside the projects folder but leaves the folder its own name stands for. A check
  // against the root alone would let it through; the 403 expected for /preview/alias/ needs a
  // check per site.
  fs::create_directory_symlink(data / "projects/site", data / "projects/alias", ignored);
}

struct Answer {
  const char* target;
  int status;
  const char* body;  // null: the shell's index.html
};

// Uses EXPECT only, so a wrong answer is recorded with its target and the rest of the table still
// runs. Callers that clean up afterwards rely on this function returning. A given body must match
// whole, while the shell page is recognised by a piece of its text.
void expect_answers(std::span<const Answer> cases) {
  for (const auto& c : cases) {
    auto answer = http_get(c.target);
    EXPECT_EQ(answer.status, c.status) << c.target;
    if (c.body) EXPECT_EQ(answer.body, c.body) << c.target;
    if (!c.body) EXPECT_NE(answer.body.find("fixture shell"), std::string::npos) << c.target;
  }
}

TEST(StaticFiles, TargetsMapToFilesInsideTheirRootOnly) {
  lay_out_files();
  // The doubled slash matters in two pairs of rows: /p//p/site/index.html is served as if the
  // prefix stood there once, while /p/p/site/index.html names a site called "p", which does not
  // exist, hence 404. Likewise .git inside a site answers 404, as if it were absent, where a path
  // that leaves the site answers 403.
  const Answer cases[] = {
      {"/preview/site/", 200, "<p>site</p>"},
      {"/preview/site", 200, "<p>site</p>"},
      {"/preview/site/app.css?v=2", 200, "body{}"},
      {"/preview//preview/site/", 200, "<p>site</p>"},
      {"/preview/alias/", 403, "forbidden"},  // a link to another site's folder
      {"/preview/site/sub/../app.css", 200, "body{}"},  // a way back that stays inside
      {"/preview/alias/sub/../app.css", 403, "forbidden"},
      {"/preview/site/sub/../.git/config", 404, "not found"},
      {"/preview/", 403, "forbidden"},  // names no site
      {"/preview/nope/", 404, "not found"},
      {"/preview/site/../../secret", 403, "forbidden"},
      {"/preview/../secret", 403, "forbidden"},
      {"/preview/site/../../projects2/x.html", 403, "forbidden"},
      {"/preview//etc/hosts", 403, "forbidden"},
      {"/preview/leak/secret", 403, "forbidden"},
      {"/preview/site/..", 403, "forbidden"},  // the projects folder itself
      {"/preview/site/../..", 403, "forbidden"},
      {"/p/site/", 200, "<p>published</p>"},
      {"/p//p/site/index.html", 200, "<p>published</p>"},
      {"/p/p/site/index.html", 404, "not found"},
      {"/p/../projects/site/index.html", 403, "forbidden"},
      {"/p//etc/passwd", 403, "forbidden"},
      {"/p/up/site/index.html", 403, "forbidden"},
      {"/p/site/missing.js", 404, "not found"},
      {"/", 200, nullptr},
      {"/assets/app.js", 200, "console.log(\"fixture\");\n"},
      {"/settings/profile", 200, nullptr},
      {"///assets/app.js", 200, "console.log(\"fixture\");\n"},
      {"/../shell-secret.txt", 403, "forbidden"},
      {"/assets/../../shell-secret.txt", 403, "forbidden"},
      {"//etc/passwd", 200, nullptr},  // leading slashes are removed: a client-side route
      {"/host", 403, "forbidden"},
  };
  expect_answers(cases);
}

// A path names its site by its first segment and is served from that site's folder alone:
// an absolute path, however it is written, and a link to a sibling never reach another
// project's file, in the projects folder or the published one.
TEST(StaticFiles, EachSiteIsServedFromItsOwnFolderOnly) {
  lay_out_files();
  const fs::path data = control_server().data_dir;
  for (const char* folder : {"projects", "published"}) {
    write_text(data / folder / "other/notes.txt", "other's notes");
    fs::create_directories(data / folder / "site/sub");
    std::error_code ignored;
    // A relative link is resolved from the folder that holds it, so site/sibling leads to the
    // folder "other" next to site, still inside the same root.
    fs::create_directory_symlink("../other", data / folder / "site/sibling", ignored);
    fs::create_directory_symlink("../../" + std::string(folder) + "/other", data / folder / "site/sub/around", ignored);
    fs::create_symlink("../other/notes.txt", data / folder / "site/notes-link.txt", ignored);
  }
  std::string d = data.string();
  std::string d_encoded;  // every "/" of the data folder's path as "%2F"
  // For a data folder /tmp/x this gives %2Ftmp%2Fx, a target in which no literal slash shows that
  // the path is absolute.
  for (char c : d) d_encoded += c == '/' ? std::string("%2F") : std::string(1, c);
  struct Case {
    std::string target;
    int status;
  };
  // These two show that the files exist and are served under their own site's name, so a 403 for
  // the same file below is a refusal and not a missing file.
  std::vector<Case> cases = {{"/preview/other/notes.txt", 200}, {"/p/other/notes.txt", 200}};
  for (const std::string prefix : {"/preview/", "/p/"}) {
    // Both folders are tried under both prefixes, so /p/ is also asked for files of the projects
    // folder and /preview/ for published ones.
    for (const std::string folder : {"projects", "published"}) {
      std::string file = folder + "/other/notes.txt";
      // The data path d starts with a slash, so prefix + d already holds a double slash, and
      // d.substr(1) drops that slash where %2F takes its place. The last two climb instead: from
      // projects/site, ..%2F..%2F reaches the data folder, and projects/other/notes.txt from there
      // is a real file.
      for (std::string target : {prefix + d + "/" + file, prefix + "/" + d + "/" + file, prefix + "%2F" + d.substr(1) + "/" + file,
                                 prefix + d_encoded + "%2F" + file, prefix + "site/" + d + "/" + file,
                                 prefix + "site/%2F" + d.substr(1) + "/" + file, prefix + "site//" + d + "/" + file,
                                 prefix + "%2e%2e/" + file, prefix + "site/..%2F..%2F" + file}) {
        cases.push_back({target, 403});
      }
    }
    // The last name normalises to /preview/other/notes.txt, which answers 200 when asked for
    // directly. It is refused here because the first segment, "site", fixes the folder before the
    // way back is followed.
    for (std::string name : {"sibling/notes.txt", "sub/around/notes.txt", "notes-link.txt", "../other/notes.txt"}) {
      cases.push_back({prefix + "site/" + name, 403});
    }
  }
  for (const auto& c : cases) {
    auto answer = http_get(c.target);
    EXPECT_EQ(answer.status, c.status) << c.target;
    EXPECT_EQ(answer.body, c.status == 200 ? "other's notes" : "forbidden") << c.target;
  }
}

// Browsers percent-encode spaces and non-ASCII letters; the escapes are decoded once, and the
// containment and .git rules judge the decoded path.
TEST(StaticFiles, PercentEncodedPathsAreDecodedBeforeTheRules) {
  lay_out_files();
  // Decoding once turns a%2520b.txt into a%20b.txt, which is no file, and a plus sign stays a
  // plus. A name cut at the zero byte would make app.css%00.txt the existing app.css, so 404 shows
  // that it is not cut. Literal leading slashes are dropped for the shell, but the encoded one in
  // /%2Fetc/hostname survives as an absolute path and gives 403. Undecodable shell paths get the
  // index page where a site gives 404.
  const Answer cases[] = {
      {"/preview/site/a%20b.txt", 200, "spaced"},
      {"/preview/site/caf%C3%A9.txt", 200, "accented"},
      {"/preview/site/caf%c3%a9.txt", 200, "accented"},
      {"/preview/site/a+b.txt", 200, "plus"},
      {"/preview/site/a%2Bb.txt", 200, "plus"},
      {"/preview/site/sub%2Fx.txt", 200, "nested"},
      {"/preview/sit%65/", 200, "<p>site</p>"},
      {"/p/site/my%20photo.jpg", 200, "photo"},
      {"/my%20file.txt", 200, "shell file"},
      {"/preview/site/a%2520b.txt", 404, "not found"},  // decoded once only
      {"/preview/%2e%2e/secret", 403, "forbidden"},
      {"/preview/site/%2E%2E/%2E%2E/secret", 403, "forbidden"},
      {"/preview/site/..%2F..%2Fsecret", 403, "forbidden"},
      {"/preview/%2Fetc/hostname", 403, "forbidden"},
      {"/p/%2e%2e/projects/site/index.html", 403, "forbidden"},
      {"/p/%2Fetc/hostname", 403, "forbidden"},
      {"/%2e%2e/shell-secret.txt", 403, "forbidden"},
      {"/%2Fetc/hostname", 403, "forbidden"},
      {"/preview/site/%2egit/config", 404, "not found"},
      {"/preview/site/.git%2Fconfig", 404, "not found"},
      {"/preview/site/app.css%00.txt", 404, "not found"},
      {"/preview/site/app.css%00", 404, "not found"},
      {"/preview/site/%FF.txt", 404, "not found"},       // not UTF-8
      {"/preview/site/caf%C3.txt", 404, "not found"},    // a cut sequence
      {"/preview/site/%zz", 404, "not found"},           // a broken escape
      {"/preview/site/app.css%2", 404, "not found"},
      {"/assets%2Fapp.js", 200, "console.log(\"fixture\");\n"},
      {"/nothing%00.js", 200, nullptr},  // names no file: a client-side route
      {"/%FF", 200, nullptr},
  };
  expect_answers(cases);
}

// The confined agent can leave any link or special file in a project or a published site: only
// regular files whose real path lies inside the root, outside .git, are served; a named pipe
// answers at once instead of holding the request.
TEST(StaticFiles, LinksOutwardsIntoHistoryAndSpecialFilesAreNotServed) {
  const auto& server = control_server();
  // Declared before the loop so that the folder the trees are given as their outside still exists
  // while both roots are being requested.
  test_support::TempDir outside;
  struct Root {
    std::string prefix;
    fs::path folder;
  } roots[] = {{"/preview/hostile/", server.data_dir / "projects/hostile"},
               {"/p/hostile/", server.data_dir / "published/hostile"}};
  for (const auto& root : roots) {
    auto tree = test_support::lay_out_hostile_tree(root.folder, outside.path());
    for (const auto& file : tree.kept) {
      auto answer = http_get(root.prefix + file.name);
      EXPECT_EQ(answer.status, 200) << root.prefix << file.name;
      EXPECT_EQ(answer.body, file.text) << root.prefix << file.name;
    }
    EXPECT_EQ(http_get(root.prefix + "self/self/page.html").body, "page") << "a link to itself stays inside";
    for (const auto& name : tree.leading_out) {
      auto answer = http_get(root.prefix + name);
      EXPECT_EQ(answer.status, 403) << root.prefix << name;
      EXPECT_EQ(answer.body, "forbidden") << root.prefix << name;
    }
    for (const auto& name : tree.not_served) {
      test_support::RawConnection connection(4272);
      ASSERT_TRUE(connection.send("GET " + root.prefix + name + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
      // Opening a named pipe for reading normally blocks until a writer appears. The time limit
      // turns such a hang into a failed test, and the ASSERT below must come before the answer is
      // dereferenced.
      auto answer = connection.answer(false, std::chrono::seconds(20));
      ASSERT_TRUE(answer) << root.prefix << name << " got no answer";
      EXPECT_EQ(answer->status, 404) << root.prefix << name;
      EXPECT_EQ(answer->body, "not found") << root.prefix << name;
    }
  }
}

// Every path to a root that is itself a link (a data folder moved elsewhere, say) meets that
// link: such a root is served as the folder it leads to, with the same rules.
TEST(StaticFiles, ARootBehindALinkIsServedAsTheFolderItLeadsTo) {
  lay_out_files();
  const fs::path data = control_server().data_dir;
  // Moves the real folder aside and puts a link in its place while the server keeps running, so
  // the root has to be resolved as it is at the time of the request.
  fs::rename(data / "published", data / "published-real");
  fs::create_directory_symlink(data / "published-real", data / "published");
  const Answer cases[] = {
      {"/p/site/", 200, "<p>published</p>"},
      {"/p/site/my%20photo.jpg", 200, "photo"},
      {"/p/up/site/index.html", 403, "forbidden"},
      {"/p/../projects/site/index.html", 403, "forbidden"},
      {"/p/site/missing.js", 404, "not found"},
  };
  expect_answers(cases);
  // Removes the link only, not the folder behind it. It has to go first, because a folder cannot
  // be renamed onto an existing link, and later tests expect published to be a plain folder again.
  fs::remove(data / "published");
  fs::rename(data / "published-real", data / "published");
}

// In the shell folder a special file counts as no file at all, so the answer is the index page
// with 200, where the same kind of file in a site gives 404.
TEST(StaticFiles, NamedPipeInTheShellFolderGivesTheShellPage) {
  const auto& server = control_server();
  // mkfifo fails if the name is taken, so no other test may lay out a pipe.js in this folder.
  ASSERT_EQ(::mkfifo((server.shell_dir / "pipe.js").c_str(), 0644), 0);
  test_support::RawConnection connection(4272);
  ASSERT_TRUE(connection.send("GET /pipe.js HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  auto answer = connection.answer(false, std::chrono::seconds(20));
  ASSERT_TRUE(answer) << "no answer";
  EXPECT_EQ(answer->status, 200);
  EXPECT_NE(answer->body.find("fixture shell"), std::string::npos);
}

// Successful answers from /preview/ and the shell carry Access-Control-Allow-Origin; published
// pages and the error answers do not. Only the header's presence is checked, not its value,
// whereas Content-Type must match to the letter, charset case included.
TEST(StaticFiles, AnswersCarryTheRightTypeAndHeaders) {
  lay_out_files();
  struct Case {
    const char* target;
    const char* type;
    bool cors;
  } cases[] = {
      {"/preview/site/", "text/html; charset=utf-8", true},
      {"/preview/site/app.css", "text/css; charset=utf-8", true},
      {"/preview/site/LOGO.PNG", "application/octet-stream", true},
      {"/preview/site/.env", "application/octet-stream", true},
      {"/p/site/", "text/html; charset=utf-8", false},
      {"/", "text/html; charset=utf-8", true},
      {"/assets/app.js", "text/javascript; charset=utf-8", true},
      {"/preview/nope/", "text/plain; charset=UTF-8", false},
      {"/preview/site/../../secret", "text/plain; charset=UTF-8", false},
  };
  for (const auto& c : cases) {
    auto answer = http_get(c.target);
    EXPECT_EQ(answer.header("Content-Type"), c.type) << c.target;
    // A lookup by name would not reveal a second Content-Type next to the right one, so the
    // headers are counted too.
    EXPECT_EQ(answer.count("Content-Type"), 1) << c.target;
    EXPECT_EQ(answer.header("Access-Control-Allow-Origin").has_value(), c.cors) << c.target;
  }
}

// Calls serve_shell in the test's own process, because the running server has a shell folder.
// Changing into an empty folder makes the empty path lead to a place without an index page.
TEST(StaticFiles, MissingShellAnswersServiceUnavailable) {
  test_support::TempDir empty;
  // Without a shell folder (SHELL_DIR unset stands for the empty path, i.e. the working folder).
  platform::http::Request request;
  request.method = "GET";
  request.target = "/";
  ASSERT_EQ(chdir(empty.path().c_str()), 0);
  auto answer = publish::serve_shell(request);
  EXPECT_EQ(answer.status, 503);
  EXPECT_EQ(answer.headers[0].value, "text/plain; charset=utf-8");
  EXPECT_TRUE(std::get<std::string>(answer.body).starts_with("Sorvanel shell bundle not found. "));
}

}  // namespace
