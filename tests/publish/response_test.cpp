#include "publish/response.h"

#include <gtest/gtest.h>

namespace {

TEST(JsonStr, EscapesQuotesBackslashesAndControlsOnly) {
  EXPECT_EQ(publish::json_str("a\"b\tc\x01"), R"("a\"b\tc\u0001")");
  EXPECT_EQ(publish::json_str("é/\x7f"), "\"é/\x7f\"");
  EXPECT_EQ(publish::json_str("\\\b\f\n\r\x1f"), R"("\\\b\f\n\r\u001f")");
  EXPECT_EQ(publish::json_str(std::string("\0", 1)), R"("\u0000")");
}

TEST(Urlencode, KeepsUnreservedAndEncodesEveryOtherByte) {
  EXPECT_EQ(publish::urlencode("a b/é"), "a%20b%2F%C3%A9");
  EXPECT_EQ(publish::urlencode("AZaz09-._~+&="), "AZaz09-._~%2B%26%3D");
}

TEST(QueryParam, ReadsTheRawCodeParameter) {
  struct Case {
    const char* target;
    std::optional<std::string> code;
  } cases[] = {
      {"/oauth/callback?state=x&code=abc%2F", "abc%2F"},
      {"/oauth/callback?code", std::nullopt},
      {"/oauth/callback?code=1&code=2", "1"},
      {"/oauth/callback", std::nullopt},
      {"/oauth/callback?x=1?code=2", std::nullopt},
      {"/oauth/callback?code=", ""},
      {"/oauth/callback?codes=1&code=a=b", "a=b"},
  };
  for (const auto& c : cases) EXPECT_EQ(publish::query_param(c.target), c.code) << c.target;
}

TEST(MimeFor, FollowsTheExtensionTableExactly) {
  struct Case {
    const char* path;
    const char* type;
  } cases[] = {
      {"/a/index.html", "text/html; charset=utf-8"}, {"x.htm", "text/html; charset=utf-8"},
      {"app.js", "text/javascript; charset=utf-8"}, {"m.mjs", "text/javascript; charset=utf-8"},
      {"s.css", "text/css; charset=utf-8"}, {"d.json", "application/json"},
      {"d.js.map", "application/json"}, {"i.svg", "image/svg+xml"}, {"i.png", "image/png"},
      {"i.jpg", "image/jpeg"}, {"i.jpeg", "image/jpeg"}, {"i.gif", "image/gif"},
      {"i.webp", "image/webp"}, {"favicon.ico", "image/x-icon"}, {"m.wasm", "application/wasm"},
      {"f.woff", "font/woff"}, {"f.woff2", "font/woff2"}, {"r.txt", "text/plain; charset=utf-8"},
      {"LOGO.PNG", "application/octet-stream"}, {".env", "application/octet-stream"},
      {"Makefile", "application/octet-stream"}, {"dir.d/file", "application/octet-stream"},
      {"a.\xff", "application/octet-stream"}, {".hidden.css", "text/css; charset=utf-8"},
  };
  for (const auto& c : cases) EXPECT_EQ(publish::mime_for(c.path), c.type) << c.path;
}

TEST(HtmlResponse, WrapsTheFragmentInTheHousePage) {
  auto response = publish::html_response("<b>linked</b>");
  EXPECT_EQ(response.status, 200);
  ASSERT_EQ(response.headers.size(), 1u);
  EXPECT_EQ(response.headers[0].value, "text/html; charset=utf-8");
  EXPECT_EQ(std::get<std::string>(response.body),
            "<!doctype html><meta charset=utf8><body style=\"font-family:ui-monospace,monospace;"
            "background:#f4efe6;color:#1c1a17;display:grid;place-items:center;height:100vh;"
            "text-align:center\"><b>linked</b></body>");
}

TEST(JsonResponse, PrivateOmitsTheCrossOriginHeaders) {
  auto open = publish::json_response(200, "{}");
  auto closed = publish::json_response_private(200, "{}");
  ASSERT_EQ(open.headers.size(), 4u);
  EXPECT_EQ(open.headers[1].name, "Access-Control-Allow-Origin");
  EXPECT_EQ(open.headers[2].value, "GET, POST, OPTIONS");
  EXPECT_EQ(open.headers[3].value, "Content-Type");
  ASSERT_EQ(closed.headers.size(), 1u);
  EXPECT_EQ(closed.headers[0].value, "application/json");
}

}  // namespace
