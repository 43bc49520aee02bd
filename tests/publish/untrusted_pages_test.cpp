#include "publish/untrusted_pages.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <unistd.h>

#include "publish/router.h"
#include "support/control_server.h"
#include "support/http_client.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

using test_support::control_server;
using test_support::http;
using test_support::HttpCall;
using test_support::write_text;

const char* const SANDBOX =
    "sandbox allow-scripts allow-forms allow-modals allow-popups allow-popups-to-escape-sandbox allow-downloads";

// A project and a published site, each with its git history beside its pages.
void lay_out_sites() {
  const fs::path data = control_server().data_dir;
  write_text(data / "projects/site/index.html", "<p>site</p>");
  write_text(data / "projects/site/.gitignore", "node_modules\n");
  write_text(data / "projects/site/.git/config", "[remote \"origin\"]\n");
  write_text(data / "projects/site/.git/HEAD", "ref: refs/heads/main\n");
  write_text(data / "published/site/index.html", "<p>published</p>");
  write_text(data / "published/site/.git/config", "[core]\n");
  std::error_code ignored;
  fs::create_directory_symlink(data / "projects/site/.git", data / "projects/site/history", ignored);
  fs::create_symlink(data / "projects/site/.git/config", data / "projects/site/config.txt", ignored);
}

TEST(UntrustedPages, NavigationsOnTheApiHostMoveToTheContentHost) {
  lay_out_sites();
  struct Case {
    const char* target;
    const char* location;
  } cases[] = {
      {"/preview/site/", "http://localhost:4272/preview/site/"},
      {"/preview/site/app.css?v=2", "http://localhost:4272/preview/site/app.css?v=2"},
      {"/preview/nope/", "http://localhost:4272/preview/nope/"},
      {"/p/site/", "http://localhost:4272/p/site/"},
  };
  for (const auto& c : cases) {
    auto answer = http(HttpCall{.target = c.target, .headers = {{"Sec-Fetch-Dest", "document"}}});
    EXPECT_EQ(answer.status, 307) << c.target;
    EXPECT_EQ(answer.header("Location"), c.location) << c.target;
  }
  auto portless = http(HttpCall{.target = "/preview/site/", .headers = {{"Host", "127.0.0.1"}, {"Sec-Fetch-Dest", "document"}}});
  EXPECT_EQ(portless.header("Location"), "http://localhost/preview/site/");
}

TEST(UntrustedPages, OnTheApiHostEveryOtherAnswerIsSandboxed) {
  lay_out_sites();
  struct Case {
    const char* target;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    bool sandboxed;
  } cases[] = {
      {"/preview/site/", {}, 200, true},  // a browser without fetch metadata
      {"/preview/site/", {{"Sec-Fetch-Dest", "iframe"}}, 200, true},
      {"/preview/nope/", {{"Sec-Fetch-Dest", "iframe"}}, 404, true},
      {"/p/site/", {{"Sec-Fetch-Dest", "empty"}}, 200, true},
      {"/preview/site/", {{"Host", "localhost:4272"}, {"Sec-Fetch-Dest", "document"}}, 200, false},
      {"/preview/site/", {{"Host", "127.0.0.5:4272"}, {"Sec-Fetch-Dest", "iframe"}}, 200, false},
      {"/p/site/", {{"Host", "localhost:4272"}}, 200, false},
      {"/", {}, 200, false},  // the shell is ours
  };
  for (const auto& c : cases) {
    auto answer = http(HttpCall{.target = c.target, .headers = c.headers});
    std::string label = std::string(c.target) + " " + testing::PrintToString(c.headers);
    EXPECT_EQ(answer.status, c.status) << label;
    EXPECT_EQ(answer.header("Content-Security-Policy"), c.sandboxed ? std::optional<std::string>(SANDBOX) : std::nullopt)
        << label;
    EXPECT_EQ(answer.count("Content-Security-Policy"), c.sandboxed ? 1 : 0) << label;
  }
}

TEST(UntrustedPages, PublishedSitesReachTheLocalNetworkUnchanged) {
  lay_out_sites();
  platform::http::Request request{.method = "GET", .target = "/p/site/", .peer = "192.168.1.20"};
  request.headers = {{"Host", "192.168.1.20:4272"}, {"Sec-Fetch-Dest", "document"}};
  auto answer = publish::handle(request, control_server().data_dir / "published");
  EXPECT_EQ(answer.status, 200);
  // Files are answered from disk in pieces: the descriptor holds the page.
  auto* file = std::get_if<platform::http::FileBody>(&answer.body);
  ASSERT_TRUE(file);
  std::string bytes(file->size(), '\0');
  ASSERT_EQ(pread(file->fd(), bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
  EXPECT_EQ(bytes, "<p>published</p>");
  for (const auto& header : answer.headers) {
    EXPECT_NE(header.name, "Content-Security-Policy");
    EXPECT_NE(header.name, "Location");
  }
}

TEST(UntrustedPages, GitFoldersAreNeverServed) {
  lay_out_sites();
  struct Case {
    const char* target;
    int status;
  } cases[] = {
      {"/preview/site/.git/config", 404},
      {"/preview/site/.git/HEAD", 404},
      {"/preview/site/.git/", 404},
      {"/preview/site/.git", 404},
      {"/preview//preview/site/.git/config", 404},
      {"/preview/site/x/../.git/config", 404},
      {"/preview/site/history/config", 404},  // a link into the history
      {"/preview/site/config.txt", 404},
      {"/p/site/.git/config", 404},
      {"/preview/site/.gitignore", 200},  // a name that only begins with .git is a page file
      {"/preview/site/", 200},
  };
  for (const auto& c : cases) {
    auto answer = http(HttpCall{.target = c.target, .headers = {{"Host", "localhost:4272"}}});
    EXPECT_EQ(answer.status, c.status) << c.target;
    if (c.status == 404) EXPECT_EQ(answer.body, "not found") << c.target;
  }
}

}  // namespace
