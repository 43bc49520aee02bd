#include "publish/grounding/base64.h"

#include <gtest/gtest.h>

namespace {

using publish::grounding::decode_base64;

TEST(DecodeBase64, AcceptsOnlyCanonicalPaddedText) {
  struct Case {
    std::string text;
    std::optional<std::string> bytes;
  } cases[] = {
      {"", ""},
      {"TWFu", "Man"},
      {"TWE=", "Ma"},
      {"TQ==", "M"},
      {"+/+/", "\xFB\xFF\xBF"},
      {"TWE", std::nullopt},        // padding missing
      {"TQ", std::nullopt},
      {"TQ=", std::nullopt},        // too little padding
      {"TQ===", std::nullopt},
      {"T===", std::nullopt},
      {"TW=u", std::nullopt},       // padding inside
      {"TWFu\n", std::nullopt},     // stray characters
      {"TW Fu", std::nullopt},
      {"TWF*", std::nullopt},
      {"TWF-", std::nullopt},       // the URL-safe alphabet is not standard
      {"TR==", std::nullopt},       // leftover bits set
      {"TWF=", std::nullopt},
      {"====", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_base64(c.text), c.bytes) << c.text;
}

}  // namespace
