#include "publish/static_files.h"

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

// Projects, a published site, and files just outside each root that must never be served.
void lay_out_files() {
  const auto& server = control_server();
  const fs::path data = server.data_dir;
  write_text(data / "projects/site/index.html", "<p>site</p>");
  write_text(data / "projects/site/app.css", "body{}");
  write_text(data / "projects/site/LOGO.PNG", "png");
  write_text(data / "projects/site/.env", "A=1");
  write_text(data / "projects/site/a b.txt", "spaced");
  write_text(data / "projects2/x.html", "sibling");
  write_text(data / "secret", "outside");
  write_text(data / "published/site/index.html", "<p>published</p>");
  write_text(server.shell_dir.parent_path() / "shell-secret.txt", "outside the shell");
  std::error_code ignored;
  fs::create_directory_symlink(data, data / "projects/leak", ignored);
  fs::create_directory_symlink(data / "projects", data / "published/up", ignored);
  fs::create_symlink("/etc/hostname", server.shell_dir / "host", ignored);
  fs::create_directory_symlink(data / "projects/site", data / "projects/alias", ignored);
}

TEST(StaticFiles, TargetsMapToFilesInsideTheirRootOnly) {
  lay_out_files();
  struct Case {
    const char* target;
    int status;
    const char* body;  // null: not checked
  } cases[] = {
      {"/preview/site/", 200, "<p>site</p>"},
      {"/preview/site", 200, "<p>site</p>"},
      {"/preview/site/app.css?v=2", 200, "body{}"},
      {"/preview//preview/site/", 200, "<p>site</p>"},
      {"/preview/alias/", 200, "<p>site</p>"},  // a link that stays inside
      {"/preview/site/a%20b.txt", 404, "not found"},  // never percent-decoded
      {"/preview/", 404, "not found"},
      {"/preview/nope/", 404, "not found"},
      {"/preview/site/../../secret", 403, "forbidden"},
      {"/preview/../secret", 403, "forbidden"},
      {"/preview/site/../../projects2/x.html", 403, "forbidden"},
      {"/preview//etc/hosts", 403, "forbidden"},
      {"/preview/%2e%2e/secret", 404, "not found"},
      {"/preview/leak/secret", 403, "forbidden"},
      {"/preview/site/..", 404, "not found"},  // the projects folder's own index.html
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
  for (const auto& c : cases) {
    auto answer = http_get(c.target);
    EXPECT_EQ(answer.status, c.status) << c.target;
    if (c.body) EXPECT_EQ(answer.body, c.body) << c.target;
    if (!c.body) EXPECT_NE(answer.body.find("fixture shell"), std::string::npos) << c.target;
  }
}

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
    EXPECT_EQ(answer.count("Content-Type"), 1) << c.target;
    EXPECT_EQ(answer.header("Access-Control-Allow-Origin").has_value(), c.cors) << c.target;
  }
}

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
