#include "publish/grounding/passages.h"

#include <gtest/gtest.h>

namespace {

using publish::grounding_terms;
using publish::Passage;
using namespace publish::grounding;
using Terms = std::vector<std::string>;

TEST(GroundingTerms, KeepsRunsOfThreeBytesOrMoreLowerCased) {
  struct Case {
    std::string text;
    Terms terms;
  } cases[] = {
      {"Build me a page on my CV", {"build", "page"}},
      {"an ox is by me", {}},
      {"Solar solar SOLAR", {"solar", "solar", "solar"}},
      {"\xC3\x89t\xC3\xA9 in Z\xC3\xBCrich", {"\xC3\xA9t\xC3\xA9", "z\xC3\xBCrich"}},  // Été in Zürich
      {"\xC3\xA9t", {"\xC3\xA9t"}},                       // two letters, three bytes
      {"2024-report_v2 x86", {"2024", "report", "x86"}},  // "_" and "-" split runs
      {"\xE2\x85\xA0\xE2\x85\xA1 \xC2\xBD\xC2\xBE", {"\xE2\x85\xB0\xE2\x85\xB1", "\xC2\xBD\xC2\xBE"}},  // ⅠⅡ (Nl), ½¾ (No)
      // İ lower-cases to "i" and a combining dot, which is not alphanumeric and splits the run
      {"\xC4\xB0stanbul", {"stanbul"}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(grounding_terms(c.text), c.terms) << c.text;
}

TEST(NormalizeText, JoinsPiecesWithSingleBlanks) {
  EXPECT_EQ(normalize_text("  one\n\ttwo \xE3\x80\x80 three\xC2\xA0" "four\r\n"), "one two three four");
  EXPECT_EQ(normalize_text(" \n "), "");
  EXPECT_EQ(normalize_text("x\x1Fy"), "x\x1Fy");  // a unit separator is not white space
}

TEST(CountOccurrences, CountsNonOverlappingMatches) {
  EXPECT_EQ(count_occurrences("aaaa", "aaa"), 1u);
  EXPECT_EQ(count_occurrences("aaaaaa", "aaa"), 2u);
  EXPECT_EQ(count_occurrences("solar panels, solarium", "solar"), 2u);
  EXPECT_EQ(count_occurrences("abc", "abcd"), 0u);
}

TEST(ScoreWindows, CutsWindowsOf1200CharactersAndLowerCasesEach) {
  // 2,500 characters, two-byte ones included: windows of 1,200, 1,200 and 100.
  std::string text;
  for (int i = 0; i < 2500; ++i) text += (i % 1200 == 0) ? "\xC3\x89" : "x";
  std::vector<Passage> passages;
  score_windows(text, {"\xC3\xA9xx"}, "notes.md", passages);  // "éxx" matches the "Éxx" of each window
  ASSERT_EQ(passages.size(), 3u);
  EXPECT_EQ(passages[0].text.size(), 1201u);
  EXPECT_EQ(passages[1].text.size(), 1201u);
  EXPECT_EQ(passages[2].text, "\xC3\x89" + std::string(99, 'x'));
  for (const auto& p : passages) {
    EXPECT_EQ(p.score, 1u);
    EXPECT_EQ(p.source, "notes.md");
  }
}

TEST(ScoreWindows, RepeatedTermsWeighTwiceAndMissesAreDropped) {
  std::vector<Passage> passages;
  score_windows("Solar roofs and solar farms" + std::string(1200, '.'), {"solar", "solar", "farm"}, "a.txt", passages);
  ASSERT_EQ(passages.size(), 1u);  // the second window has no match
  EXPECT_EQ(passages[0].score, 5u);
}

TEST(ScoreWindows, LowerCasesWithTheFullMappingInEveryScript) {
  struct Case {
    std::string text;
    std::string term;
    uint64_t score;
  } cases[] = {
      {"Z\xC3\x9CRICH und Z\xC3\xBCrich", "z\xC3\xBCrich", 2},                                // ZÜRICH, Zürich
      {"\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3 \xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3", "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82", 2},  // ΟΔΟΣ: final ς
      {"\xCE\xA3\xCE\x9F\xCE\xA6\xCE\x99\xCE\x91", "\xCF\x83\xCE\xBF\xCF\x86", 1},         // ΣΟΦΙΑ: σ inside a word
      {"\xC4\xB0STANBUL \xC4\xB0stanbul", "i\xCC\x87stanbul", 2},                            // İ becomes i + dot
  };
  for (const auto& c : cases) {
    std::vector<Passage> passages;
    score_windows(c.text, {c.term}, "a.md", passages);
    ASSERT_EQ(passages.size(), 1u) << c.text;
    EXPECT_EQ(passages[0].score, c.score) << c.text;
    EXPECT_EQ(passages[0].text, c.text);
  }
}

TEST(SortPassages, HighestFirstEqualScoresKeepTheirOrder) {
  std::vector<Passage> passages{{"a", "1", 2}, {"b", "2", 5}, {"a", "3", 2}, {"c", "4", 5}, {"d", "5", 1}};
  publish::sort_passages(passages);
  std::string order;
  for (const auto& p : passages) order += p.text;
  EXPECT_EQ(order, "24135");
}

}  // namespace
