/*
 * Checks that text is split into words at Unicode white space and that invalid bytes stay as they
 * are.
 */
#include "publish/builder/white_space.h"

#include <gtest/gtest.h>

namespace {

using namespace publish::white_space;

TEST(WhiteSpace, FirstWordsSplitsAtUnicodeSpaceAndJoinsWithSingleBlanks) {
  // Some literals are split in two because b and c are hex digits, which the escape before them
  // would otherwise take in.
  struct Case {
    std::string text;
    std::string first_four;
  } cases[] = {
      {"Make me a landing page for my bakery", "Make me a landing"},
      {"  two\t\twords\xC2\xA0only ", "two words only"},                   // no-break space splits
      {"a\xE3\x80\x80" "b\xE2\x80\xA8" "c", "a b c"},                       // ideographic space, line separator
      {"zero\xE2\x80\x8Bwidth joins", "zero\xE2\x80\x8Bwidth joins"},       // zero-width space is no white space
      {" \n ", ""},
      {"\xff bad \xff bytes", "\xff bad \xff bytes"},
  };
  for (const auto& c : cases) EXPECT_EQ(first_words(c.text, 4), c.first_four) << c.text;
  EXPECT_EQ(words("caf\xC3\xA9 au lait").size(), 3u);
}

}  // namespace
