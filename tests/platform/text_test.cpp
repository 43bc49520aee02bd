#include "platform/text.h"

#include <gtest/gtest.h>

namespace {

TEST(Utf8Lossy, ReplacesEachIllFormedSequenceWithOneReplacementCharacter) {
  const std::string r = "\xEF\xBF\xBD";
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"plain", "plain"},
      {"caf\xC3\xA9 \xF0\x9F\x98\x80", "caf\xC3\xA9 \xF0\x9F\x98\x80"},
      {"a\xFF" "b", "a" + r + "b"},
      {"\xE2\x82" "A", r + "A"},        // a cut three-byte sequence is one replacement
      {"\xC0\xAF", r + r},              // overlong lead bytes are never valid
      {"\xED\xA0\x80", r + r + r},      // a surrogate
      {"end\xF0\x9F\x98", "end" + r},   // cut at the end
  };
  for (const auto& c : cases) {
    EXPECT_EQ(platform::utf8_lossy(c.in), c.out) << c.in;
    EXPECT_TRUE(platform::is_valid_utf8(platform::utf8_lossy(c.in)));
  }
}

}  // namespace
