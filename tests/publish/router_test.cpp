#include "publish/router.h"

#include "publish/control_secret.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "support/control_server.h"
#include "support/http_client.h"
#include "support/opener_stand_in.h"
#include "support/stderr_capture.h"
#include "support/temp_dir.h"

namespace {

using test_support::captured_stderr;

using platform::http::Request;
using test_support::control_server;
using test_support::http;
using test_support::HttpCall;

std::string body_of(const platform::http::Response& response) {
  auto* text = std::get_if<std::string>(&response.body);
  return text ? *text : "";
}

// A request as the shell sends it: with the control server's secret.
Request request(std::string method, std::string target, std::optional<std::string> peer) {
  Request r;
  r.method = std::move(method);
  r.target = std::move(target);
  r.peer = std::move(peer);
  r.headers.push_back({"X-Sorvanel-Token", publish::api_token()});
  return r;
}

TEST(Router, PeerRuleAdmitsOnlyLoopbackExceptPublishedSites) {
  control_server();
  struct Case {
    const char* method;
    const char* target;
    std::optional<std::string> peer;
    int status;
  } cases[] = {
      {"GET", "/api/projects", "192.168.1.20", 403},
      {"GET", "/", "192.168.1.20", 403},
      {"GET", "/api/open?page=x", "::ffff:127.0.0.1", 403},
      {"GET", "/api/open?page=x", std::nullopt, 403},
      {"POST", "/p/site/", "192.168.1.20", 403},
      {"GET", "/p/site/index.html", "192.168.1.20", 404},
      {"GET", "/p/site/index.html", std::nullopt, 404},
      {"OPTIONS", "/api/make", "10.0.0.7", 204},
      {"OPTIONS", "/anything", std::nullopt, 204},
      {"GET", "/", "127.1.2.3", 200},
      {"GET", "/", "::1", 200},
      {"GET", "/", "0:0:0:0:0:0:0:1", 200},
  };
  for (const auto& c : cases) {
    auto answer = publish::handle(request(c.method, c.target, c.peer), control_server().data_dir / "published");
    EXPECT_EQ(answer.status, c.status) << c.method << " " << c.target << " from " << c.peer.value_or("none");
    if (c.status == 403) EXPECT_EQ(body_of(answer), R"({"error":"loopback only"})");
  }
}

TEST(Router, OptionsAnswersEmptyWithCrossOriginHeaders) {
  control_server();
  auto answer = http(HttpCall{.method = "OPTIONS", .target = "/api/make"});
  EXPECT_EQ(answer.status, 204);
  EXPECT_EQ(answer.body, "");
  EXPECT_EQ(answer.header("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(answer.header("Access-Control-Allow-Methods"), "GET, POST, OPTIONS");
  EXPECT_EQ(answer.header("Access-Control-Allow-Headers"), "Content-Type");
}

TEST(Router, MethodsThatNoRowTakesGetNotFound) {
  control_server();
  struct Case {
    const char* method;
    const char* target;
    int status;
    const char* body;
  } cases[] = {
      {"PUT", "/api/library", 404, R"({"error":"not found"})"},
      {"DELETE", "/", 404, R"({"error":"not found"})"},
      {"POST", "/api/open?page=x", 404, R"({"error":"not found"})"},
      {"POST", "/preview/x/", 404, R"({"error":"not found"})"},
      {"PATCH", "/api/projects", 404, R"({"error":"not found"})"},
      {"GET", "/api/make", 200, nullptr},
      {"GET", "/api/clientlog", 200, nullptr},
      {"GET", "/api/nothing", 200, nullptr},
  };
  for (const auto& c : cases) {
    auto answer = http(HttpCall{.method = c.method, .target = c.target});
    EXPECT_EQ(answer.status, c.status) << c.method << " " << c.target;
    if (c.body) EXPECT_EQ(answer.body, c.body) << c.method << " " << c.target;
    if (!c.body) EXPECT_NE(answer.body.find("fixture shell"), std::string::npos) << c.target;
  }
  // HEAD is not GET: it takes the not-found row (its body is not sent).
  EXPECT_EQ(http(HttpCall{.method = "HEAD", .target = "/"}).status, 404);
}

TEST(Router, OpenHandsTheMakersPageToTheOpener) {
  control_server();
  test_support::OpenerStandIn opener;
  struct Case {
    const char* target;
    int status;
  } cases[] = {
      {"/api/open", 400},         {"/api/open?page=", 400},        {"/api/open?page=a%20b", 400},
      {"/api/open?page=a&lang=nl", 400}, {"/api/open?page=docs/intro", 200}, {"/api/openx?page=a", 200},
      {"/api/open?homepage=x", 200},
  };
  for (const auto& c : cases) {
    auto answer = test_support::http_get(c.target);
    EXPECT_EQ(answer.status, c.status) << c.target;
    EXPECT_EQ(answer.body, c.status == 200 ? R"({"ok":true})" : R"({"error":"bad page"})") << c.target;
    EXPECT_EQ(answer.header("Access-Control-Allow-Origin"), "*") << c.target;
  }
  auto opened = opener.opened(3);
  ASSERT_EQ(opened.size(), 3u);
  std::sort(opened.begin(), opened.end());
  EXPECT_EQ(opened[0], "https://sorvanel.nl/a");
  EXPECT_EQ(opened[1], "https://sorvanel.nl/docs/intro");
  EXPECT_EQ(opened[2], "https://sorvanel.nl/x");
}

TEST(Router, ClientlogWritesOneEscapedLine) {
  struct Case {
    std::string body;
    std::string line;
  } cases[] = {
      {"hello", ""},
      {"", ""},
      {R"({"where":"boot","message":"x"})", "[sorvanel] client error [boot]: x ()\n"},
      {R"({"where":"boot","message":"x","detail":"y"})", "[sorvanel] client error [boot]: x () y\n"},
      {R"({"where":1,"message":"m","page":"/p"})", "[sorvanel] client error []: m (/p)\n"},
      {R"({"where":"a\nb","message":"c\r\n[sorvanel] forged"})",
       "[sorvanel] client error [a\\nb]: c\\r\\n[sorvanel] forged ()\n"},
      {std::string(300, '[') + R"({"where":"deep"})" + std::string(300, ']'), ""},  // too deep: not JSON
  };
  for (const auto& c : cases) {
    Request r = request("POST", "/api/clientlog", "127.0.0.1");
    r.body = c.body;
    platform::http::Response answer;
    std::string log = captured_stderr([&] { answer = publish::handle(r, "/nonexistent"); });
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(body_of(answer), R"({"ok":true})");
    EXPECT_EQ(log, c.line) << c.body;
  }
}

TEST(Router, DeeplyNestedBodiesReadAsNotJsonAndTheServerCarriesOn) {
  control_server();
  const std::string open(200000, '[');
  const std::string balanced = open + std::string(200000, ']');
  struct Case {
    std::string target;
    int status;
    std::string answer;
  } cases[] = {
      {"/api/snapshot", 400, R"({"error":"no project"})"},
      {"/api/restore", 400, R"({"error":"could not restore that version"})"},
      {"/api/export", 400, R"({"error":"invalid or missing project"})"},
      {"/api/clientlog", 200, R"({"ok":true})"},
  };
  for (const auto& body : {open, balanced}) {
    for (const auto& c : cases) {
      std::string log;
      test_support::HttpResult answer;
      log = captured_stderr([&] { answer = test_support::http_post(c.target, body); });
      EXPECT_EQ(answer.status, c.status) << c.target;
      EXPECT_EQ(answer.body, c.answer) << c.target;
      EXPECT_EQ(log.find("client error"), std::string::npos) << log;
    }
  }
  EXPECT_EQ(test_support::http_get("/api/history").status, 200);
}

// Only the shell (http://127.0.0.1:<port>) and the splash page may use /api/ and /oauth/;
// untrusted pages on the content host (localhost), other loopback ports, foreign sites and
// sandboxed pages ("null") may not, whichever way the browser sends the request.
TEST(Router, AdmitsOnlyTheShellAndTheSplashPageToItsOwnRoutes) {
  control_server();
  test_support::OpenerStandIn opener;  // an admitted /api/open must not reach a real browser
  using Headers = std::vector<std::pair<std::string, std::string>>;
  const std::string shell_host = "127.0.0.1:4272";
  struct Case {
    const char* target;
    Headers headers;
    bool admitted;
  } cases[] = {
      // No browser headers at all (curl, the program's own clients): the peer rule decides.
      {"/api/auth/state", {}, true},
      {"/api/open?page=x", {}, true},
      // Host: only the API host's name reaches /api/ and /oauth/, at any port.
      {"/api/auth/state", {{"Host", shell_host}}, true},
      {"/api/auth/state", {{"Host", "127.0.0.1"}}, true},
      {"/api/auth/state", {{"Host", "localhost:4272"}}, false},
      {"/api/auth/state", {{"Host", "LOCALHOST:4272"}}, false},
      {"/api/auth/state", {{"Host", "127.0.0.2:4272"}}, false},
      {"/api/auth/state", {{"Host", "[::1]:4272"}}, false},
      {"/api/auth/state", {{"Host", "site.localhost:4272"}}, false},
      {"/api/auth/state", {{"Host", shell_host}, {"Origin", "http://site.localhost:4272"}}, false},
      {"/oauth/start", {{"Host", "localhost:4272"}}, false},
      // Origin: the shell's own (same port as the Host) and the splash page's.
      {"/api/auth/state", {{"Host", shell_host}, {"Origin", "http://127.0.0.1:4272"}}, true},
      {"/api/auth/state", {{"Host", "127.0.0.1"}, {"Origin", "http://127.0.0.1"}}, true},
      {"/api/auth/state", {{"Host", shell_host}, {"Origin", "sorvanel://localhost"}}, true},
      // The splash page's http form is served by nothing: any local server on port 80 could
      // answer under that name.
      {"/api/auth/state", {{"Host", shell_host}, {"Origin", "http://sorvanel.localhost"}}, false},
      {"/api/auth/state", {{"Host", shell_host}, {"Origin", "sorvanel://localhost:80"}}, false},
      {"/api/auth/state", {{"Host", shell_host}, {"Origin", "http://localhost:4272"}}, false},
      {"/api/auth/state", {{"Host", shell_host}, {"Origin", "http://localhost:5173"}}, false},
      {"/api/auth/state", {{"Host", shell_host}, {"Origin", "http://127.0.0.1:5173"}}, false},
      {"/api/auth/state", {{"Host", shell_host}, {"Origin", "https://127.0.0.1:4272"}}, false},
      {"/api/auth/state", {{"Host", shell_host}, {"Origin", "null"}}, false},
      {"/api/auth/state", {{"Host", shell_host}, {"Origin", "https://evil.example"}}, false},
      {"/api/auth/state", {{"Origin", "http://127.0.0.1:4272"}}, false},  // no Host: no own origin
      {"/oauth/start", {{"Host", shell_host}, {"Origin", "http://localhost:4272"}}, false},
      {"/api/open?page=x", {{"Host", shell_host}, {"Origin", "null"}}, false},
      // Without an Origin, a browser request counts only from the shell itself or the user.
      {"/api/auth/state", {{"Host", shell_host}, {"Sec-Fetch-Site", "same-origin"}}, true},
      {"/api/auth/state", {{"Host", shell_host}, {"Sec-Fetch-Site", "none"}}, true},
      {"/api/open?page=x", {{"Host", shell_host}, {"Sec-Fetch-Site", "same-site"}}, false},
      {"/api/open?page=x", {{"Host", shell_host}, {"Sec-Fetch-Site", "cross-site"}}, false},
      {"/oauth/start", {{"Host", shell_host}, {"Sec-Fetch-Site", "same-origin"}}, true},
      {"/oauth/start", {{"Host", shell_host}, {"Sec-Fetch-Site", "none"}}, true},
      {"/oauth/start", {{"Host", shell_host}, {"Sec-Fetch-Site", "cross-site"}}, false},
      {"/oauth/start", {{"Host", shell_host}, {"Sec-Fetch-Site", "same-site"}}, false},
      // GitLab sends the user back to the callback by a cross-site navigation.
      {"/oauth/callback?code=x", {{"Host", shell_host}, {"Sec-Fetch-Site", "cross-site"}}, true},
      // Strict parsing: names that only begin like a loopback name are someone else's.
      {"/", {{"Host", "127.0.0.1:4272.evil.example"}}, false},
      {"/", {{"Host", "127.0.0.1.evil.example"}}, false},
      {"/", {{"Host", "localhost.evil.example:4272"}}, false},
      {"/", {{"Host", "evil.example:4272"}}, false},
      {"/", {{"Host", "localhost:"}}, false},
      {"/", {{"Host", "localhost:99999"}}, false},
      {"/", {{"Host", "localhost:123456"}}, false},
      {"/", {{"Host", "127.1"}}, false},
      {"/", {{"Host", "0127.0.0.1"}}, false},
      {"/", {{"Host", "[::1]x"}}, false},
      {"/", {{"Host", ""}}, false},
      // A site's own host is one label under localhost.
      {"/", {{"Host", "site.localhost:4272"}}, true},
      {"/", {{"Host", "h--0f.localhost"}}, true},
      {"/", {{"Host", "a.b.localhost:4272"}}, false},
      {"/", {{"Host", "a_b.localhost:4272"}}, false},
      {"/", {{"Host", ".localhost:4272"}}, false},
      {"/", {{"Host", std::string(64, 'a') + ".localhost"}}, false},
      {"/api/auth/state", {{"Host", shell_host}, {"Origin", "http://localhost:80@evil.example"}}, false},
      {"/api/auth/state", {{"Host", shell_host}, {"Origin", "http://127.0.0.1:4272@evil.example"}}, false},
      {"/api/auth/state", {{"Host", shell_host}, {"Origin", "http://127.0.0.1:4272/"}}, false},
      {"/api/auth/state", {{"Host", shell_host}, {"Origin", "http://127.0.0.1:4272.evil.example"}}, false},
      {"/api/auth/state", {{"Host", shell_host}, {"Origin", "http://127.0.0.1.evil.example"}}, false},
      // The shell bundle itself: any loopback Host; the Origin rule is for the routes above.
      {"/", {{"Host", "localhost:4272"}}, true},
      {"/", {{"Host", "[::1]:4272"}}, true},
      {"/", {{"Host", shell_host}, {"Origin", "https://evil.example"}}, true},
      // Previews: no Origin, the request's own, or the shell's.
      {"/preview/x/", {{"Host", "localhost:4272"}}, true},
      {"/preview/x/", {{"Host", "localhost:4272"}, {"Origin", "http://localhost:4272"}}, true},
      {"/preview/x/", {{"Host", "localhost:4272"}, {"Origin", "http://127.0.0.1:4272"}}, true},
      {"/preview/x/", {{"Host", "x.localhost:4272"}, {"Origin", "http://x.localhost:4272"}}, true},
      {"/preview/x/", {{"Host", "x.localhost:4272"}, {"Origin", "http://y.localhost:4272"}}, false},
      {"/preview/x/", {{"Host", "localhost:4272"}, {"Origin", "http://localhost:5173"}}, false},
      {"/preview/x/", {{"Host", "localhost:4272"}, {"Origin", "null"}}, false},
      {"/preview/x/", {{"Host", shell_host}, {"Origin", "http://127.0.0.1:8000"}}, false},
      {"/preview/x/.git/config", {{"Host", shell_host}, {"Origin", "https://evil.example"}}, false},
      // Published sites are shared on the local network under its address.
      {"/p/site/index.html", {{"Host", "192.168.1.20:4272"}}, true},
  };
  for (const auto& c : cases) {
    Request r = request("GET", c.target, "127.0.0.1");
    for (const auto& [name, value] : c.headers) r.headers.push_back({name, value});
    auto answer = publish::handle(r, control_server().data_dir / "published");
    std::string label = std::string(c.target) + " " + testing::PrintToString(c.headers);
    if (c.admitted) {
      EXPECT_NE(answer.status, 403) << label;
    } else {
      EXPECT_EQ(answer.status, 403) << label;
      EXPECT_EQ(body_of(answer), R"({"error":"loopback only"})") << label;
    }
  }
}

// Any local process can connect, the confined agent engine first of all: without the secret
// that only the shell page holds, no /api/ route and no GitLab start answers, whatever else
// the request looks like.
TEST(Router, EveryApiRouteAndTheGitLabStartAskForTheSecret) {
  control_server();
  test_support::OpenerStandIn opener;
  const std::string token = publish::api_token();
  const std::string wrong_last = token.substr(0, token.size() - 1) + (token.back() == '0' ? "1" : "0");
  using Headers = std::vector<std::pair<std::string, std::string>>;
  const Headers refused_ways[] = {
      {},
      {{"X-Sorvanel-Token", ""}},
      {{"X-Sorvanel-Token", "wrong"}},
      {{"X-Sorvanel-Token", wrong_last}},
      {{"X-Sorvanel-Token", token + "0"}},
      {{"X-Sorvanel-Token", token.substr(0, token.size() - 1)}},
      {{"X-Sorvanel-Token", " " + token + "x"}},
      {{"Authorization", "Bearer " + token}},
      {{"Cookie", "X-Sorvanel-Token=" + token}},
      {{"Origin", "http://127.0.0.1:4272"}, {"Sec-Fetch-Site", "same-origin"}},
  };
  const std::pair<std::string, std::string> routes[] = {
      {"GET", "/api/session-token"}, {"GET", "/api/auth/state"},   {"POST", "/api/auth/signout"},
      {"POST", "/api/auth/signin"},  {"GET", "/api/session-stats"}, {"GET", "/api/open?page=x"},
      {"POST", "/api/chat"},         {"POST", "/api/make"},         {"GET", "/api/library"},
      {"POST", "/api/library"},      {"GET", "/api/packs"},         {"POST", "/api/packs"},
      {"GET", "/api/projects"},      {"GET", "/api/history"},       {"POST", "/api/export"},
      {"POST", "/api/restore"},      {"POST", "/api/preview"},      {"POST", "/api/publish"},
      {"POST", "/api/snapshot"},     {"POST", "/api/clientlog"},    {"GET", "/api/gitlab"},
      {"GET", "/oauth/start"},       {"GET", "/api/nothing"},       {"PUT", "/api/projects"},
      {"GET", "/api/session-token?token=" + token},   {"GET", "/oauth/start?code=" + token},
  };
  for (const auto& [method, target] : routes) {
    for (const auto& headers : refused_ways) {
      auto answer = http(HttpCall{.method = method, .target = target, .body = "{}", .headers = headers, .with_token = false});
      std::string label = method + " " + target + " " + testing::PrintToString(headers);
      EXPECT_EQ(answer.status, 403) << label;
      EXPECT_EQ(answer.body, R"({"error":"loopback only"})") << label;
    }
  }
  // The secret in its header admits; the program's own pages and published sites need none.
  EXPECT_EQ(http(HttpCall{.target = "/api/session-token"}).status, 200);
  EXPECT_EQ(http(HttpCall{.target = "/", .with_token = false}).status, 200);
  EXPECT_EQ(http(HttpCall{.target = "/oauth/callback?code=x", .with_token = false}).status, 200);
  EXPECT_EQ(http(HttpCall{.target = "/p/none/", .with_token = false}).status, 404);
  EXPECT_EQ(opener.opened(1, 2), std::vector<std::string>{});
}

// The same rule over a real socket: a request as an <img> of an untrusted page sends it
// opens nothing, while the shell's own request does.
TEST(Router, OpenerActsOnlyForTheShell) {
  control_server();
  test_support::OpenerStandIn opener;
  auto refused = http(HttpCall{.target = "/api/open?page=from-img",
                               .headers = {{"Host", "127.0.0.1:4272"}, {"Sec-Fetch-Site", "cross-site"}, {"Sec-Fetch-Dest", "image"}}});
  EXPECT_EQ(refused.status, 403);
  auto shell = http(HttpCall{.target = "/api/open?page=from-shell",
                             .headers = {{"Host", "127.0.0.1:4272"}, {"Sec-Fetch-Site", "same-origin"}}});
  EXPECT_EQ(shell.status, 200);
  // Waits a little for a second address that must never come.
  EXPECT_EQ(opener.opened(2, 3), std::vector<std::string>{"https://sorvanel.nl/from-shell"});
}

}  // namespace

namespace {

using test_support::RawConnection;

std::string raw_request(const std::string& line, const std::vector<std::string>& fields, const std::string& body = "") {
  std::string text = line + "\r\nHost: 127.0.0.1:4272\r\nX-Sorvanel-Token: " + publish::api_token() + "\r\n";
  for (const auto& field : fields) text += field + "\r\n";
  return text + "\r\n" + body;
}

// Requests that an HTTP library might answer itself get the route table's answer instead.
TEST(Router, EveryValidRequestGetsTheRouteTablesAnswer) {
  const auto& server = control_server();
  std::string media;
  for (int i = 0; i < 4000; ++i) media += static_cast<char>(i * 7);
  test_support::write_text(server.data_dir / "projects/media/clip.bin", media);
  std::string form = "a=" + std::string(20000, 'x');
  std::string multipart = "--B\r\nContent-Disposition: form-data; name=\"f\"\r\n\r\n" + std::string(30000, 'm') +
                          "\r\n--B--\r\n";
  std::string shell = test_support::http_get("/").body;
  ASSERT_NE(shell.find("fixture shell"), std::string::npos);
  const std::string ok = R"({"ok":true})";
  const std::string not_found = R"({"error":"not found"})";
  struct Case {
    std::string name;
    std::string bytes;
    int status;
    std::string body;
  } cases[] = {
      {"range on a preview", raw_request("GET /preview/media/clip.bin HTTP/1.1", {"Range: bytes=0-3"}), 200, media},
      {"post without a length", raw_request("POST /api/clientlog HTTP/1.1", {}), 200, ok},
      {"form body over 8 KB",
       raw_request("POST /api/clientlog HTTP/1.1",
                   {"Content-Type: application/x-www-form-urlencoded", "Content-Length: " + std::to_string(form.size())},
                   form),
       200, ok},
      {"multipart body",
       raw_request("POST /api/clientlog HTTP/1.1",
                   {"Content-Type: multipart/form-data; boundary=B", "Content-Length: " + std::to_string(multipart.size())},
                   multipart),
       200, ok},
      {"unknown method", raw_request("BREW /api/projects HTTP/1.1", {}), 404, not_found},
      {"lower-case method", raw_request("get / HTTP/1.1", {}), 404, not_found},
      {"second question mark on a route", raw_request("GET /api/open?page=a?b HTTP/1.1", {}), 400,
       R"({"error":"bad page"})"},
      {"second question mark on the shell", raw_request("GET /?x=1?y=2 HTTP/1.1", {}), 200, shell},
      {"compression accepted, never used", raw_request("GET / HTTP/1.1", {"Accept-Encoding: gzip, br"}), 200, shell},
      {"body over the route's limit",
       raw_request("POST /api/clientlog HTTP/1.1", {"Content-Length: " + std::to_string((1 << 20) + 1)}), 413,
       R"({"error":"request body too large"})"},
      {"gzip body from the network is refused unread",
       raw_request("POST /api/clientlog HTTP/1.1", {"Content-Encoding: gzip", "Content-Length: 4000000"}), 413,
       R"({"error":"request body too large"})"},
  };
  for (const auto& c : cases) {
    RawConnection connection(4272);
    ASSERT_TRUE(connection.send(c.bytes)) << c.name;
    auto answer = connection.answer();
    ASSERT_TRUE(answer) << c.name;
    EXPECT_EQ(answer->status, c.status) << c.name;
    EXPECT_TRUE(answer->body == c.body) << c.name << ": " << answer->body.substr(0, 200);
    for (const char* absent : {"Content-Encoding", "Accept-Ranges", "Content-Range", "Keep-Alive", "Vary"}) {
      EXPECT_FALSE(answer->header(absent)) << c.name << ": " << absent;
    }
  }
  // HEAD: the not-found row's headers without its body, and the connection goes on.
  RawConnection connection(4272);
  connection.send(raw_request("HEAD / HTTP/1.1", {}) + raw_request("GET /assets/app.js HTTP/1.1", {}));
  auto head = connection.answer(/*head_only=*/true);
  auto next = connection.answer();
  ASSERT_TRUE(head && next);
  EXPECT_EQ(head->status, 404);
  EXPECT_EQ(head->header("Content-Length"), std::to_string(not_found.size()));
  EXPECT_EQ(next->body, "console.log(\"fixture\");\n");
}

// A chunked body is held to the route's limit as it arrives, and its chunk extensions and
// trailers to the head's limits; each refusal comes at once, and the server carries on.
TEST(Router, ChunkedBodiesOverTheLimitsAreRefusedAndTheServerCarriesOn) {
  control_server();
  auto chunk = [](const std::string& data, const std::string& extension = "") {
    char size[32];
    std::snprintf(size, sizeof size, "%zx", data.size());
    return std::string(size) + extension + "\r\n" + data + "\r\n";
  };
  std::string over_make_limit;
  for (std::string piece(1 << 20, 'm'); over_make_limit.size() < (size_t{65} << 20);) over_make_limit += chunk(piece);
  std::string trailers;
  for (int i = 0; i < 99; ++i) trailers += "T" + std::to_string(i) + ": v\r\n";
  const std::string log = R"({"where":"w","message":"m"})";
  const std::string too_large = R"({"error":"request body too large"})";
  struct Case {
    std::string name;
    std::string target;
    std::string chunks;  // after the head
    int status;
    std::string body;
  } cases[] = {
      {"a log entry with an extension and a trailer", "/api/clientlog", chunk(log, ";a=b") + "0\r\nT: v\r\n\r\n", 200,
       R"({"ok":true})"},
      {"over the log's 1 MiB", "/api/clientlog", chunk(std::string((1 << 20) + 1, 'x')) + "0\r\n\r\n", 413, too_large},
      {"over the build's 64 MiB", "/api/make", over_make_limit + "0\r\n\r\n", 413, too_large},
      {"an extension of 8 MiB", "/api/clientlog", chunk(log, ";e=" + std::string(8 << 20, 'e')) + "0\r\n\r\n", 413,
       too_large},
      {"8 MiB of trailers", "/api/clientlog", chunk(log) + "0\r\nT: " + std::string(8 << 20, 't') + "\r\n\r\n", 413,
       too_large},
      {"more than 100 header and trailer fields", "/api/clientlog", chunk(log) + "0\r\n" + trailers + "\r\n", 431,
       R"({"error":"request header fields too large"})"},
  };
  for (const auto& c : cases) {
    RawConnection connection(4272);
    connection.send(raw_request("POST " + c.target + " HTTP/1.1", {"Transfer-Encoding: chunked"}) + c.chunks);
    auto answer = connection.answer();
    ASSERT_TRUE(answer) << c.name;
    EXPECT_EQ(answer->status, c.status) << c.name;
    EXPECT_EQ(answer->body, c.body) << c.name;
    EXPECT_EQ(test_support::http_get("/api/projects").status, 200) << c.name;
  }
}

}  // namespace
