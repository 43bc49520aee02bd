// The addresses and branch names that a token push accepts.
#include "publish/gitlab_push.h"

#include <gtest/gtest.h>

namespace {

TEST(LinkedRemote, OnlyAnHttpsAddressOfTheHostWithAPlainPath) {
  const std::string host = "gitlab.example.eu";
  struct Case {
    std::string remote;
    bool taken;
  };
  const Case cases[] = {
      {"https://gitlab.example.eu/tester/shop-front.git", true},
      {"https://gitlab.example.eu/group/sub.group/my_site-2.git", true},
      {"https://gitlab.example.eu/shop-front.git", false},           // no namespace
      {"https://gitlab.example.eu/tester/shop-front", false},        // no ".git"
      {"https://gitlab.example.eu/tester/.git", false},              // an empty name
      {"https://gitlab.example.eu/tester/../x.git", false},
      {"https://gitlab.example.eu/tester/./x.git", false},
      {"https://gitlab.example.eu//x.git", false},
      {"https://gitlab.example.eu/tester/x.git?private_token=1", false},
      {"https://gitlab.example.eu/tester/x.git#top", false},
      {"https://gitlab.example.eu/tester/x%2F.git", false},
      {"https://gitlab.example.eu/tester/x y.git", false},
      {"https://gitlab.example.eu/tester/x.git\n", false},
      {"https://oauth2:secret@gitlab.example.eu/tester/x.git", false},
      {"https://gitlab.example.eu@elsewhere.example/tester/x.git", false},
      {"https://gitlab.example.eu.elsewhere.example/tester/x.git", false},
      {"https://gitlab.example.eu:8443/tester/x.git", false},
      {"http://gitlab.example.eu/tester/x.git", false},
      {"ssh://git@gitlab.example.eu/tester/x.git", false},
      {"git@gitlab.example.eu:tester/x.git", false},
      {"HTTPS://gitlab.example.eu/tester/x.git", false},
      {"", false},
  };
  for (const Case& c : cases) {
    auto url = publish::linked_remote(c.remote, host);
    EXPECT_EQ(url.has_value(), c.taken) << c.remote;
    if (url) EXPECT_EQ(*url, c.remote);
  }
  EXPECT_TRUE(publish::linked_remote("https://127.0.0.1:8443/tester/x.git", "127.0.0.1:8443"));
  EXPECT_FALSE(publish::linked_remote("https://x/tester/x.git", "x/y?"));
}

TEST(PlainBranch, NamesThatGoIntoARefAsTheyAre) {
  for (const char* name : {"main", "master", "feature/new-page", "v1.2_fix", "a/b/c"}) {
    EXPECT_TRUE(publish::plain_branch(name)) << name;
  }
  for (const char* name : {"", "-f", ".hidden", "a/.b", "a..b", "a/", "/a", "a//b", "x.lock", "a/x.lock", "HEAD@{1}",
                           "a b", "a:b", "a~1", "a^", "a\\b", "refs/heads/../x", "a*", "a?", "a[b"}) {
    EXPECT_FALSE(publish::plain_branch(name)) << name;
  }
}

}  // namespace
