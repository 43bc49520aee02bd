/*
 * Fixes the names of cached texts: cache_key joins path, time and size with '|', and
 * cache_file_name writes the 64-bit hash of such a key in decimal. A change of either would leave
 * existing cache files unfound.
 */
#include "publish/grounding/cache_key.h"

#include <gtest/gtest.h>

namespace {

using namespace publish::grounding;

TEST(CacheKey, HashMatchesKnownValues) {
  struct Case {
    std::string key;
    uint64_t hash;
  } cases[] = {
      {"", 3476900567878811119ULL},
      {"a", 8186225505942432243ULL},
      {"/docs/notes.md|1700000000|1234", 337413419837793102ULL},
      {"/tmp/lib/Caf\xC3\xA9.txt|1735689600|98765", 12505159448365467434ULL},
  };
  for (const auto& c : cases) EXPECT_EQ(cache_hash(c.key), c.hash) << c.key;
  EXPECT_EQ(cache_file_name("a"), "8186225505942432243.txt");
}

TEST(CacheKey, KeyTextNamesPathTimeAndSize) {
  EXPECT_EQ(cache_key("/docs/notes.md", 1700000000, 1234), "/docs/notes.md|1700000000|1234");
  // Bytes of the path that are not UTF-8 stand as U+FFFD.
  EXPECT_EQ(cache_key("/docs/bad\xFF\xFEname.md", 0, 7), "/docs/bad\xEF\xBF\xBD\xEF\xBF\xBDname.md|0|7");
  // E2 82 begins a three-byte character, so both bytes become one U+FFFD, while FF and FE above
  // each get their own.
  EXPECT_EQ(cache_key("/d/\xE2\x82x.md", 1, 2), "/d/\xEF\xBF\xBDx.md|1|2");  // a cut-off sequence is one
}

}  // namespace
