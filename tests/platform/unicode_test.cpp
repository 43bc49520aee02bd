#include "platform/unicode.h"

#include <gtest/gtest.h>

namespace {

TEST(Unicode, TrimsWhiteSpaceOfEveryKindAtBothEnds) {
  struct Case {
    std::string text;
    std::string trimmed;
  } cases[] = {
      {"  a b  ", "a b"},
      {"\xE3\x80\x80\xC2\xA0x\xE2\x80\xA8\n", "x"},  // ideographic space, no-break space, line separator
      {"\xE2\x80\x8B" "x", "\xE2\x80\x8B" "x"},      // a zero-width space is not white space
      {" \xFF ", "\xFF"},                             // a stray byte is kept, not trimmed
      {"x\xE2\x82", "x\xE2\x82"},                     // a cut sequence at the end stays
      {" \t\n", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(platform::trim_white(c.text), c.trimmed) << c.text;
}

TEST(Unicode, LowerCaseByCharacterAgreesWithTheFullMapping) {
  const std::string same[] = {"Hello WORLD", "Z\xC3\x9CRICH \xC3\x89T\xC3\x89", "\xD0\x9C\xD0\x9E\xD0\xA1\xD0\x9A\xD0\x92\xD0\x90",
                              "\xE2\x85\xA0 \xEF\xBC\xA1", "no change 123"};
  for (const auto& text : same) {
    auto lower = platform::to_lower_by_character(text);
    ASSERT_TRUE(lower.has_value()) << text;
    EXPECT_EQ(*lower, platform::to_lower(text)) << text;
    EXPECT_EQ(platform::char_count(*lower), platform::char_count(text)) << text;
  }
  // Capital sigma depends on its neighbours, dotted capital I becomes two characters.
  EXPECT_EQ(platform::to_lower_by_character("\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3"), std::nullopt);
  EXPECT_EQ(platform::to_lower("\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3"), "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82");
  EXPECT_EQ(platform::to_lower_by_character("\xC4\xB0"), std::nullopt);
  EXPECT_EQ(platform::to_lower("\xC4\xB0"), "i\xCC\x87");
}

}  // namespace
