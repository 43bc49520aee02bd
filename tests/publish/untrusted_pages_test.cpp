#include "publish/untrusted_pages.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <regex>
#include <set>
#include <unistd.h>

#include "platform/digest.h"
#include "publish/gitlab_link.h"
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
  fs::create_directory_symlink(".git", data / "projects/site/history", ignored);
  fs::create_symlink(".git/config", data / "projects/site/config.txt", ignored);
}

using Headers = std::vector<std::pair<std::string, std::string>>;

// What a browser says of a request: what it fetches for, how, and from which site.
Headers fetched(std::string dest, std::string mode, std::string site) {
  return {{"Sec-Fetch-Dest", std::move(dest)}, {"Sec-Fetch-Mode", std::move(mode)}, {"Sec-Fetch-Site", std::move(site)}};
}

Headers on(std::string host, Headers headers = {}) {
  headers.insert(headers.begin(), {"Host", std::move(host)});
  return headers;
}

// Every site has a host of its own, so no two share an origin, however alike their names are.
TEST(UntrustedPages, EverySiteHasAHostOfItsOwn) {
  using publish::SiteKind;
  std::string hashed = "h--" + publish::hex_lower(platform::sha256("Demo Site").substr(0, 16)) + ".localhost";
  struct Case {
    SiteKind kind;
    std::string name;
    std::string host;
  } cases[] = {
      {SiteKind::preview, "site", "site.localhost"},
      {SiteKind::preview, "demo-bakery-2", "demo-bakery-2.localhost"},
      {SiteKind::preview, std::string(63, 'a'), std::string(63, 'a') + ".localhost"},
      {SiteKind::published, "site", "p--site.localhost"},
      {SiteKind::published, std::string(60, 'b'), "p--" + std::string(60, 'b') + ".localhost"},
      {SiteKind::preview, "Demo Site", hashed},
  };
  for (const auto& c : cases) EXPECT_EQ(publish::site_host(c.kind, c.name), c.host) << c.name;

  const std::string names[] = {"site", "Site", "a--b", "-a", "a-", "p--site", "h--x", "q--x", "", ".", "..",
                               "a.b", "é", std::string(64, 'a'), std::string(61, 'b'), "x/y"};
  std::set<std::string> hosts;
  for (const auto& name : names) {
    for (SiteKind kind : {SiteKind::preview, SiteKind::published}) {
      std::string host = publish::site_host(kind, name);
      EXPECT_TRUE(std::regex_match(host, std::regex("[a-z0-9-]{1,63}\\.localhost"))) << host;
      EXPECT_TRUE(hosts.insert(host).second) << name << " shares " << host;
    }
  }
}

// A browser's requests for a site on any other host (the shell's, plain localhost, another
// site's) are sent to the site's own host, where the rules below decide.
TEST(UntrustedPages, BrowserRequestsMoveToTheSitesOwnHost) {
  lay_out_sites();
  const std::string hashed = publish::site_host(publish::SiteKind::preview, "Demo Site");
  struct Case {
    std::string target;
    Headers headers;
    std::string location;
  } cases[] = {
      {"/preview/site/", fetched("document", "navigate", "none"), "http://site.localhost:4272/preview/site/"},
      {"/preview/site/app.css?v=2", fetched("style", "no-cors", "same-origin"),
       "http://site.localhost:4272/preview/site/app.css?v=2"},
      {"/preview/nope/", fetched("iframe", "navigate", "same-origin"), "http://nope.localhost:4272/preview/nope/"},
      {"/p/site/", fetched("document", "navigate", "none"), "http://p--site.localhost:4272/p/site/"},
      {"/preview//preview/site/x", fetched("document", "navigate", "none"), "http://site.localhost:4272/preview//preview/site/x"},
      {"/preview/Demo%20Site/", fetched("document", "navigate", "none"), "http://" + hashed + ":4272/preview/Demo%20Site/"},
      {"/preview/site/", on("localhost:4272", fetched("iframe", "navigate", "cross-site")),
       "http://site.localhost:4272/preview/site/"},
      {"/preview/site/.env", on("other.localhost:4272", fetched("empty", "cors", "same-origin")),
       "http://site.localhost:4272/preview/site/.env"},
      {"/p/site/", on("site.localhost:4272", fetched("document", "navigate", "same-origin")),
       "http://p--site.localhost:4272/p/site/"},
      {"/preview/site/", on("127.0.0.1", fetched("document", "navigate", "none")), "http://site.localhost/preview/site/"},
  };
  for (const auto& c : cases) {
    auto answer = http(HttpCall{.target = c.target, .headers = c.headers});
    EXPECT_EQ(answer.status, 307) << c.target << " " << testing::PrintToString(c.headers);
    EXPECT_EQ(answer.header("Location"), c.location) << c.target;
  }
}

// On its own host a site reads its own files; another site may show it (a link, a frame) but
// never read it, and no service worker is ever installed from it.
TEST(UntrustedPages, OnItsOwnHostOnlyTheSiteReadsItsFiles) {
  lay_out_sites();
  const std::string site = "site.localhost:4272";
  struct Case {
    std::string target;
    Headers headers;
    int status;
  } cases[] = {
      {"/preview/site/", on(site), 200},
      {"/preview/site/", on("SITE.localhost:4272"), 200},
      {"/preview/site/", on(site, fetched("document", "navigate", "none")), 200},
      {"/preview/site/", on(site, fetched("document", "navigate", "cross-site")), 200},
      {"/preview/site/", on(site, fetched("iframe", "navigate", "cross-site")), 200},
      {"/preview/site/.gitignore", on(site, fetched("script", "no-cors", "same-origin")), 200},
      {"/preview/site/.gitignore", on(site, fetched("empty", "cors", "same-origin")), 200},
      {"/p/site/", on("p--site.localhost:4272", fetched("iframe", "navigate", "cross-site")), 200},
      // Another site's page reading this one's files.
      {"/preview/site/.gitignore", on(site, fetched("script", "no-cors", "cross-site")), 403},
      {"/preview/site/.gitignore", on(site, fetched("empty", "cors", "cross-site")), 403},
      {"/preview/site/.gitignore", on(site, fetched("empty", "no-cors", "same-site")), 403},
      {"/preview/site/", on(site, fetched("object", "navigate", "cross-site")), 403},
      {"/preview/site/", on(site, fetched("embed", "no-cors", "cross-site")), 403},
      {"/p/site/", on("p--site.localhost:4272", fetched("script", "no-cors", "cross-site")), 403},
      // A service worker would keep serving old pages after they changed on disk.
      {"/preview/site/sw.js", on(site, {{"Service-Worker", "script"}, {"Sec-Fetch-Site", "same-origin"}}), 403},
      {"/p/site/sw.js", on("p--site.localhost:4272", {{"Service-Worker", "script"}}), 403},
      // Paths that would leave the site's folder.
      {"/preview/site/../other/index.html", on(site), 403},
      {"/preview/site/%2e%2e/other/index.html", on(site), 403},
      {"/preview/site/%2E%2e%2fother/index.html", on(site), 403},
      {"/preview/site/./index.html", on(site), 403},
  };
  for (const auto& c : cases) {
    auto answer = http(HttpCall{.target = c.target, .headers = c.headers});
    std::string label = c.target + " " + testing::PrintToString(c.headers);
    EXPECT_EQ(answer.status, c.status) << label;
    if (c.status == 403) EXPECT_EQ(answer.body, R"({"error":"loopback only"})") << label;
    EXPECT_FALSE(answer.header("Content-Security-Policy")) << label;
  }
}

// A program (no fetch metadata) gets the pages on any host; off the site's own host, under the
// sandbox policy, so that no page ever runs in the shell's origin.
TEST(UntrustedPages, OffTheirOwnHostPagesAreSandboxed) {
  lay_out_sites();
  struct Case {
    const char* target;
    Headers headers;
    int status;
    bool sandboxed;
  } cases[] = {
      {"/preview/site/", {}, 200, true},
      {"/preview/nope/", {}, 404, true},
      {"/p/site/", {}, 200, true},
      {"/preview/site/", {{"Host", "localhost:4272"}}, 200, true},
      {"/preview/", {{"Host", "localhost:4272"}, {"Sec-Fetch-Dest", "document"}}, 403, true},  // names no site
      {"/preview/site/", {{"Host", "site.localhost:4272"}}, 200, false},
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

// A service worker's script is refused whatever the path names: a site on its own host or on
// another, an absolute or encoded path that names no site, the shell; for any peer.
TEST(UntrustedPages, NoPathServesAServiceWorkerScript) {
  lay_out_sites();
  const fs::path data = control_server().data_dir;
  write_text(data / "projects/site/sw.js", "self.onfetch = () => {};");
  write_text(data / "published/site/sw.js", "self.onfetch = () => {};");
  write_text(control_server().shell_dir / "sw.js", "self.onfetch = () => {};");
  const std::string d = data.string();
  const std::string targets[] = {"/preview/site/sw.js", "/p/site/sw.js", "/preview/" + d + "/projects/site/sw.js",
                                 "/preview/%2F" + d.substr(1) + "/projects/site/sw.js", "/p/" + d + "/published/site/sw.js",
                                 "/preview//preview/site/sw.js", "/sw.js"};
  const std::string hosts[] = {"site.localhost:4272", "p--site.localhost:4272", "localhost:4272", "127.0.0.1:4272"};
  for (const auto& target : targets) {
    for (const auto& host : hosts) {
      auto answer = http(HttpCall{.target = target, .headers = on(host, {{"Service-Worker", "script"},
                                                                          {"Sec-Fetch-Dest", "serviceworker"},
                                                                          {"Sec-Fetch-Site", "same-origin"}})});
      EXPECT_EQ(answer.status, 403) << target << " on " << host;
      EXPECT_EQ(answer.body, R"({"error":"loopback only"})") << target << " on " << host;
    }
    platform::http::Request request{.method = "GET", .target = target, .peer = "192.168.1.20"};
    request.headers = {{"Host", "192.168.1.20:4272"}, {"Service-Worker", "script"}};
    EXPECT_EQ(publish::handle(request, data / "published").status, 403) << target << " from the network";
  }
  // Without the header the site's own script is an ordinary file of the site.
  EXPECT_EQ(http(HttpCall{.target = "/preview/site/sw.js", .headers = on("site.localhost:4272")}).status, 200);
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
