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

TEST(RequestUtils, UnixSecsRefusesTimesBeforeTheEpoch) {
  using namespace std::chrono;
  auto epoch = file_clock::from_sys(sys_seconds{seconds{0}});
  EXPECT_EQ(publish::handle_::unix_secs(epoch + seconds(1700000000)), seconds(1700000000));
  EXPECT_EQ(publish::handle_::unix_secs(epoch - seconds(5)), std::nullopt);
}

}  // namespace
