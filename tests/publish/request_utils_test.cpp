#include "publish/request_utils.h"

#include <gtest/gtest.h>

namespace {

using publish::handle_::project_query;

TEST(RequestUtils, StripPreviewPrefixRemovesEveryLeadingCopy) {
  EXPECT_EQ(publish::strip_preview_prefix("/preview/demo/"), "demo/");
  EXPECT_EQ(publish::strip_preview_prefix("/preview//preview/x"), "x");
  EXPECT_EQ(publish::strip_preview_prefix("/preview/preview/x"), "preview/x");
  EXPECT_EQ(publish::strip_preview_prefix("/preview/"), "");
}

TEST(RequestUtils, ProjectQueryTakesTheFirstProjectPieceRaw) {
  EXPECT_EQ(project_query("project=demo"), "demo");
  EXPECT_EQ(project_query("x=1&project=a%20b&project=c"), "a%20b");
  EXPECT_EQ(project_query("myproject=x"), std::nullopt);
  EXPECT_EQ(project_query(""), std::nullopt);
  EXPECT_EQ(project_query("project="), "");
}

TEST(RequestUtils, BodyMembersReadOnlyStrings) {
  auto body = nlohmann::json::parse(R"({"path":"/x","dir":5,"where":"boot","list":[1,2]})");
  EXPECT_EQ(publish::handle_::body_path(body), "/x");
  EXPECT_EQ(publish::handle_::body_dir(body), std::nullopt);
  EXPECT_EQ(publish::handle_::str_field(body, "where"), "boot");
  EXPECT_EQ(publish::handle_::str_field(body, "dir"), "");
  EXPECT_EQ(publish::handle_::str_field(nullptr, "where"), "");
  EXPECT_EQ(publish::handle_::array_items(body["list"])->size(), 2u);
  EXPECT_EQ(publish::handle_::array_items(body["path"]), std::nullopt);
}

TEST(RequestUtils, BodiesThatAreNotJsonOrNotUtf8ReadAsNull) {
  platform::http::Request request;
  for (std::string body : {"", "hello", "{\"a\":", "{\"a\":\"\xff\"}"}) {
    request.body = body;
    EXPECT_TRUE(publish::read_json_body(request).is_null()) << body;
  }
  request.body = R"({"a":"é"})";
  EXPECT_EQ(publish::read_json_body(request)["a"], "é");
}

std::string nested(size_t depth, const std::string& open = "[", const std::string& close = "]") {
  std::string text;
  for (size_t i = 0; i < depth; ++i) text += open;
  for (size_t i = 0; i < depth; ++i) text += close;
  return text;
}

TEST(RequestUtils, BodiesNestedBeyondTheBoundReadAsNotJson) {
  constexpr size_t bound = publish::MAX_BODY_DEPTH;
  struct Case {
    std::string body;
    bool json;
  } cases[] = {
      {nested(bound), true},
      {nested(bound + 1), false},
      {nested(bound / 2, "{\"a\":[", "]}"), true},  // objects and arrays both count
      {nested(bound / 2 + 1, "{\"a\":[", "]}"), false},
      {nested(200000), false},
      {std::string(200000, '['), false},
      {"[\"" + std::string(200000, '[') + "\"]", true},  // brackets inside a string are text
      {"[\"\\\"" + std::string(bound + 1, '{') + "\"]", true},  // so are those after an escaped quote
  };
  for (const auto& c : cases) {
    platform::http::Request request{.body = c.body};
    EXPECT_EQ(publish::parse_json_body(request).has_value(), c.json) << c.body.substr(0, 40);
    if (!c.json) EXPECT_TRUE(publish::read_json_body(request).is_null());
  }
}

// A list of `count` values: small numbers, or members, strings and objects mixed.
std::string values(size_t count, bool mixed) {
  std::string text = "[";
  for (size_t i = 0; i < count; ++i) {
    if (i > 0) text += ',';
    text += !mixed ? std::to_string(i % 10) : i % 3 == 0 ? "\"s\"" : i % 3 == 1 ? "null" : "7";
  }
  return text + "]";
}

TEST(RequestUtils, BodiesOfTooManyValuesReadAsNotJson) {
  constexpr size_t bound = publish::MAX_BODY_VALUES;
  struct Case {
    std::string body;
    bool json;
  } cases[] = {
      {values(bound - 1, false), true},  // the list itself is one value
      {values(bound, false), false},
      {values(bound - 1, true), true},
      {"{\"docs\":" + values(bound - 2, false) + "}", true},  // members count by their values
      {"{\"docs\":" + values(bound - 1, false) + "}", false},
      {values(3'000'000, false), false},
  };
  for (const auto& c : cases) {
    platform::http::Request request{.body = c.body};
    EXPECT_EQ(publish::parse_json_body(request).has_value(), c.json) << c.body.size();
  }
  // Other JSON texts (the engine's answers) are not bounded by it.
  EXPECT_TRUE(publish::parse_json_text(values(bound * 2, false)).has_value());
}

TEST(RequestUtils, UnixSecsRefusesTimesBeforeTheEpoch) {
  using namespace std::chrono;
  auto epoch = file_clock::from_sys(sys_seconds{seconds{0}});
  EXPECT_EQ(publish::handle_::unix_secs(epoch + seconds(1700000000)), seconds(1700000000));
  EXPECT_EQ(publish::handle_::unix_secs(epoch - seconds(5)), std::nullopt);
}

}  // namespace
