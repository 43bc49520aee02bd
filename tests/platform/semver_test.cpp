/*
 * Checks that parse_semver splits a version into numbers and tails that text() joins back
 * unchanged, and yields nothing for malformed input.
 */
#include "platform/semver.h"

#include <gtest/gtest.h>

TEST(ParseSemver, ReadsTheThreeNumbersAndTheTails) {
  auto plain = platform::parse_semver("0.1.5");
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(plain->major, 0u);
  EXPECT_EQ(plain->minor, 1u);
  EXPECT_EQ(plain->patch, 5u);
  EXPECT_EQ(plain->pre, "");
  EXPECT_EQ(plain->build, "");
  // Empty tails must leave no stray "-" or "+" behind.
  EXPECT_EQ(plain->text(), "0.1.5");

  auto full = platform::parse_semver("10.20.30-rc.1+build.7");
  ASSERT_TRUE(full.has_value());
  EXPECT_EQ(full->major, 10u);
  EXPECT_EQ(full->pre, "rc.1");
  EXPECT_EQ(full->build, "build.7");
  EXPECT_EQ(full->text(), "10.20.30-rc.1+build.7");
}

TEST(ParseSemver, RefusesWhatIsNotASemanticVersion) {
  // "01.2.3" fails for its leading zero, though a lone 0 is accepted above; "1.2.3-a..b" has an
  // empty identifier between its dots.
  for (const char* text : {"", "1", "1.2", "1.2.3.4", "01.2.3", "1.2.x", "1.2.3-", "1.2.3+", "1.2.3-a..b", "v1.2.3",
                           "1.2.-3"}) {
    EXPECT_FALSE(platform::parse_semver(text).has_value()) << text;
  }
}
