#include "publish/gitlab_link.h"

#include <gtest/gtest.h>

#include "support/control_server.h"
#include "support/temp_dir.h"

namespace {

TEST(SavedGitLab, ReadsTheLinkFileAsWrittenAndNothingElse) {
  auto file = test_support::control_server().data_dir / "gitlab.json";
  EXPECT_EQ(publish::gitlab_token_path(), file);
  EXPECT_FALSE(publish::saved_gitlab());  // no file yet
  setenv("SORVANEL_GITLAB_HOST", "ignored.example", 1);
  struct Case {
    const char* text;
    bool linked;
    const char* token;
    const char* user;
    const char* host;
  } cases[] = {
      {R"({"token":"t"})", true, "t", "", "gitlab.com"},
      {R"({"token":""})", true, "", "", "gitlab.com"},
      {"{\n  \"host\": \"git.example.eu\",\n  \"token\": \"abc\",\n  \"user\": \"ann\"\n}", true, "abc", "ann",
       "git.example.eu"},
      {R"({"token":"t","user":5,"host":null})", true, "t", "", "gitlab.com"},
      {R"({"token":5})", false, "", "", ""},
      {R"({"user":"ann"})", false, "", "", ""},
      {R"(["token"])", false, "", "", ""},
      {"not json", false, "", "", ""},
  };
  for (const auto& c : cases) {
    test_support::write_text(file, c.text);
    auto link = publish::saved_gitlab();
    ASSERT_EQ(link.has_value(), c.linked) << c.text;
    if (!link) continue;
    EXPECT_EQ(link->token, c.token);
    EXPECT_EQ(link->user, c.user);
    EXPECT_EQ(link->host, c.host);
  }
}

}  // namespace
