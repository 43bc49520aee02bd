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
      {R"({"token":"t"})", true, "t", "", "default"},
      {R"({"token":""})", true, "", "", "default"},
      {"{\n  \"host\": \"git.example.eu\",\n  \"token\": \"abc\",\n  \"user\": \"ann\"\n}", true, "abc", "ann",
       "git.example.eu"},
      {R"({"token":"t","user":5,"host":null})", true, "t", "", "default"},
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
    EXPECT_EQ(link->host, std::string_view(c.host) == "default" ? publish::default_gitlab_host() : c.host);
  }
}

TEST(GitLabSettings, HexAndVerifiers) {
  EXPECT_EQ(publish::hex_lower(std::string("\x00\x0a\xff\x10", 4)), "000aff10");
  EXPECT_EQ(publish::hex_lower(""), "");
  auto first = publish::gen_verifier();
  auto second = publish::gen_verifier();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->size(), 64u);
  EXPECT_EQ(first->find_first_not_of("0123456789abcdef"), std::string::npos) << *first;
  EXPECT_NE(*first, *second);
}

TEST(GitLabSettings, EmptyVariablesCountAsUnset) {
  setenv("SORVANEL_GITLAB_HOST", "", 1);
  setenv("SORVANEL_GITLAB_CLIENT_ID", "", 1);
  EXPECT_EQ(publish::gitlab_host(), publish::default_gitlab_host());
  EXPECT_FALSE(publish::gitlab_client_id());
  setenv("SORVANEL_GITLAB_HOST", "git.example.eu", 1);
  setenv("SORVANEL_GITLAB_CLIENT_ID", "abc123", 1);
  EXPECT_EQ(publish::gitlab_host(), "git.example.eu");
  EXPECT_EQ(publish::gitlab_client_id(), "abc123");
  EXPECT_EQ(publish::gitlab_redirect_uri(), "http://127.0.0.1:4272/oauth/callback");
}

}  // namespace
