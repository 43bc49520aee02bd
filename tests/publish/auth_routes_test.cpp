#include <gtest/gtest.h>

#include "publish/control_secret.h"
#include "publish/router.h"
#include "support/control_server.h"
#include "support/fake_account_service.h"
#include "support/http_client.h"
#include "support/opener_stand_in.h"
#include "support/temp_dir.h"

namespace {

using test_support::control_server;
using test_support::http;
using test_support::http_get;
using test_support::http_post;
using test_support::HttpCall;

// A request of the shell: from loopback, with the control server's secret.
platform::http::Request loopback(std::string method, std::string target) {
  // No socket is involved when this request is handed to publish::handle, so the peer address has
  // to be filled in by hand.
  platform::http::Request r;
  r.method = std::move(method);
  r.target = std::move(target);
  r.peer = "127.0.0.1";
  r.headers.push_back({"X-Sorvanel-Token", publish::api_token()});
  return r;
}

std::string body_of(const platform::http::Response& response) {
  // The body is a variant. One that holds something other than a string reads as empty here, so a
  // comparison fails instead of throwing.
  auto* text = std::get_if<std::string>(&response.body);
  return text ? *text : "";
}

// This test never starts the control server, so the application handle is unset.
TEST(AuthRoutes, SignInAndSignOutAnswer503BeforeTheAppIsReady) {
  for (const char* target : {"/api/auth/signin", "/api/auth/signout"}) {
    auto answer = publish::handle(loopback("POST", target), "/nonexistent");
    EXPECT_EQ(answer.status, 503) << target;
    EXPECT_EQ(body_of(answer), R"({"error":"app not ready"})");
    // Without this header a browser does not let a page of another origin read the answer.
    for (const auto& header : answer.headers) EXPECT_NE(header.name, "Access-Control-Allow-Origin");
  }
}

TEST(AuthRoutes, UnknownNamesAndMethodsUnderAuth) {
  control_server();
  // The first entry fixes the element type as std::pair, and the braces after it convert to that
  // type. The entries cover known names with the wrong method, an unknown name and an empty one.
  for (auto [method, target] : {std::pair{"GET", "/api/auth/signin"}, {"POST", "/api/auth/state"},
                                {"PUT", "/api/auth/signout"}, {"GET", "/api/auth/other"}, {"DELETE", "/api/auth/"}}) {
    auto answer = http(HttpCall{.method = method, .target = target});
    EXPECT_EQ(answer.status, 404) << method << " " << target;
    EXPECT_EQ(answer.body, R"({"error":"unknown auth route"})") << method << " " << target;
  }
  // The query must not keep the route from matching.
  auto state = http_get("/api/auth/state?x=1");
  EXPECT_EQ(state.status, 200);
  EXPECT_EQ(state.body,
            R"({"email":null,"error":null,"expired":false,"mode":"none","pending":false,"signedIn":false,"userCode":null,"verificationUri":null})");
  EXPECT_EQ(state.count("Access-Control-Allow-Origin"), 0);
  // Without the slash it is no auth route: the shell answers.
  auto bare = http_get("/api/auth");
  EXPECT_NE(bare.body, R"({"error":"unknown auth route"})");
  // Compared with another unknown path rather than a fixed number, so the check holds whatever
  // status the shell gives there.
  EXPECT_EQ(bare.status, http_get("/no-such-page").status);
}

TEST(AuthRoutes, SessionTokenWithAndWithoutASession) {
  const auto& server = control_server();
  auto none = http_get("/api/session-token?x=1");
  EXPECT_EQ(none.status, 200);
  EXPECT_EQ(none.body, R"({"token":null})");
  EXPECT_EQ(none.count("Access-Control-Allow-Origin"), 0);
  // Written after the first request, so the next answer must come from the file as it is now. The
  // token contains an escaped quote, which has to be still escaped in the answer.
  test_support::write_text(server.data_dir / "auth" / "session.json", R"({"token":"t\"1","email":"ada@example.eu"})");
  EXPECT_EQ(http_get("/api/session-token").body, R"({"token":"t\"1","email":"ada@example.eu"})");
  EXPECT_EQ(http_post("/api/session-token", "").status, 404);
}

TEST(AuthRoutes, SignInThroughTheRouterStartsTheFlow) {
  const auto& server = control_server();
  test_support::TempDir config;
  setenv("XDG_CONFIG_HOME", config.path().c_str(), 1);
  test_support::OpenerStandIn opener;
  test_support::FakeAccountService service;
  service.set_device_answer(
      R"({"verification_uri":"https://account.example/a","user_code":"QQ-11","device_code":"dc","interval":30})");
  // The service keeps saying that the user has not confirmed yet, so the sign-in stays pending
  // while the test looks at it.
  service.set_token_answers({R"({"error":"authorization_pending"})"});
  auto answer = http_post("/api/auth/signin", "");
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body,
            R"({"email":null,"error":null,"expired":false,"mode":"none","pending":true,"signedIn":false,)"
            R"("userCode":"QQ-11","verificationUri":"https://account.example/a"})");
  EXPECT_EQ(opener.opened(1), std::vector<std::string>{"https://account.example/a"});
  // The flow never receives a token here, so the session file is made by hand. Sign-out must both
  // delete it and end the pending sign-in: pending turns false and the user code and address turn
  // null.
  test_support::write_text(server.data_dir / "auth" / "session.json", R"({"token":"t"})");
  auto out = http_post("/api/auth/signout", "");
  EXPECT_EQ(out.status, 200);
  EXPECT_EQ(out.body,
            R"({"email":null,"error":null,"expired":false,"mode":"none","pending":false,"signedIn":false,"userCode":null,"verificationUri":null})");
  EXPECT_FALSE(std::filesystem::exists(server.data_dir / "auth" / "session.json"));
}

}  // namespace
