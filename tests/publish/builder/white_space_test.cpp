#include "publish/builder/white_space.h"

#include <gtest/gtest.h>

namespace {

using namespace publish::white_space;

TEST(WhiteSpace, TrimsUnicodeSpaceOnly) {
  struct Case {
    std::string text;
    std::string trimmed;
  } cases[] = {
      {"  \t\n a b \r\n", "a b"},
      {"\xC2\xA0\xE3\x80\x80word\xE2\x80\xA8", "word"},  // no-break space, ideographic space, line separator
      {"\xE2\x80\x8Bword", "\xE2\x80\x8Bword"},            // zero-width space is not white space
      {"   ", ""},
      {"\xff x \xff", "\xff x \xff"},
  };
  for (const auto& c : cases) EXPECT_EQ(trim(c.text), c.trimmed) << c.text;
}

TEST(WhiteSpace, FirstWordsJoinsWithSingleBlanks) {
  EXPECT_EQ(first_words("Make me a landing page for my bakery", 4), "Make me a landing");
  EXPECT_EQ(first_words("  two\t\twords\xC2\xA0only ", 4), "two words only");
  EXPECT_EQ(first_words(" \n ", 4), "");
  EXPECT_EQ(words("caf\xC3\xA9 au lait").size(), 3u);
}

}  // namespace
