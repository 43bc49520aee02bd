/*
 * Checks how build_doc_grounding turns a JSON list of uploaded PDFs into the block of text that
 * grounds a page. Each entry's base64 data is decoded, its text extracted, normalized and cut, and
 * then put under a "=== name ===" heading until the budget is used up. make_pdf and long_pdf
 * produce the input, blocks_of takes the result apart again, and captured_stderr records the log
 * lines. An entry that cannot be used is left out and does not stop the others; if none is left,
 * there is no block at all.
 */
#include <unistd.h>

#include "grounding_fixture.h"
#include "platform/unicode.h"
#include "publish/grounding/grounding.h"
#include "support/hostile_pdf.h"
#include "support/pdf_maker.h"
#include "support/stderr_capture.h"

namespace {

using test_support::captured_stderr;

using nlohmann::json;
using publish::build_doc_grounding;
using test_support::base64;
using test_support::make_pdf;

// A PDF whose normalized text is `word` repeated to at least `chars` characters, 10 words
// of text per line and 50 lines per page.
std::string long_pdf(const std::string& word, size_t chars) {
  std::vector<std::string> pages;
  std::string page;
  size_t made = 0;
  int lines = 0;
  // With "harvest" a line has 10 x 8 = 80 characters, so 14,000 characters take 175 lines: three
  // full pages and a fourth of 25 lines.
  while (made < chars) {
    std::string line;
    for (int i = 0; i < 10; ++i) line += word + " ";
    // Counts characters, not bytes, so that words of "é" reach the same length in characters as
    // ASCII words do.
    made += platform::char_count(line);
    page += line + "\n";
    if (++lines == 50) {
      pages.push_back(page);
      page.clear();
      lines = 0;
    }
  }
  // Adds the last page when it has fewer than 50 lines; after an exact multiple of 50 there is
  // nothing left to add.
  if (!page.empty()) pages.push_back(page);
  return make_pdf(pages);
}

// The part of each "=== name ===" block after its heading.
std::vector<std::pair<std::string, std::string>> blocks_of(const std::string& grounding) {
  // Pairs of name and text, in the order of the block.
  std::vector<std::pair<std::string, std::string>> blocks;
  // The closing advice ends the last document. It is searched from the back, so the same words
  // inside a document would not cut the list short.
  size_t end = grounding.rfind("\n\nUse these documents");
  for (size_t at = grounding.find("=== "); at != std::string::npos && at < end;) {
    size_t heading_end = grounding.find(" ===\n", at);
    size_t next = grounding.find("\n\n=== ", heading_end);
    size_t stop = next == std::string::npos ? end : next;
    // Skips the 4 characters of "=== " before the name and the 5 of " ===\n" after it.
    blocks.emplace_back(grounding.substr(at + 4, heading_end - at - 4), grounding.substr(heading_end + 5, stop - heading_end - 5));
    // Steps over the two line breaks, so `at` stands on the next "=== ".
    at = next == std::string::npos ? next : next + 2;
  }
  return blocks;
}

TEST(Attachments, WritesTheDocumentsBlockExactly) {
  // Blanks and line breaks around the base64 text are tolerated here, although the decoder itself
  // refuses them. The second entry has no name and appears as "document.pdf".
  json docs = json::array({{{"name", "brief.pdf"}, {"data", "  " + base64(make_pdf({"Launch on\n  Friday"})) + "\n"}},
                           {{"data", base64(make_pdf({"Budget 12k"}))}}});
  auto block = build_doc_grounding(docs);
  ASSERT_TRUE(block.has_value());
  EXPECT_EQ(*block,
            "\n\nYOUR DOCUMENTS (the user's own files \xE2\x80\x94 ground the page's content in these and cite them by "
            "name; do NOT invent facts or quotes that aren't in them):\n=== brief.pdf ===\nLaunch on Friday\n\n=== "
            "document.pdf ===\nBudget 12k\n\nUse these documents as the primary source of truth for the page's "
            "content. Add a small \"Sources\" section near the end listing the document names you drew on. If "
            "something isn't supported by these documents, leave it out rather than making it up.");
}

// Eight of the nine entries give nothing. Missing, non-string or malformed data and a PDF of
// blanks are passed over silently; only the two whose extraction fails are logged.
TEST(Attachments, SkipsWhatCannotBeReadAndLogsFailedExtractions) {
  std::string good = base64(make_pdf({"Kept text"}));
  json docs = json::array({
      "just a string",
      {{"name", "no-data.pdf"}},
      {{"name", "number.pdf"}, {"data", 42}},
      {{"name", "bad-padding.pdf"}, {"data", good.substr(0, good.size() - 1)}},
      {{"name", "stray.pdf"}, {"data", good.substr(0, 8) + "*" + good.substr(9)}},
      {{"name", "blank.pdf"}, {"data", base64(make_pdf({"   "}))}},
      {{"name", "notes.txt\n[sorvanel] forged"}, {"data", base64("plain text, not a PDF")}},
      {{"name", "locked.pdf"}, {"data", base64(test_support::encrypt_pdf(make_pdf({"secret"}), "pw"))}},
      {{"name", ""}, {"data", good}},
  });
  std::optional<std::string> block;
  std::string log = captured_stderr([&] { block = build_doc_grounding(docs); });
  ASSERT_TRUE(block.has_value());
  auto blocks = blocks_of(*block);
  ASSERT_EQ(blocks.size(), 1u);
  // An empty name is kept as it is; the default name stands in only for a missing one.
  EXPECT_EQ(blocks[0], std::make_pair(std::string(""), std::string("Kept text")));
  // The line break in the file name is written as a backslash and an n, so a name cannot start a
  // log line of its own.
  EXPECT_EQ(log,
            "[sorvanel] pdf extract failed for notes.txt\\n[sorvanel] forged: not a readable PDF document\n"
            "[sorvanel] pdf extract failed for locked.pdf: the document is protected by a password\n");
}

TEST(Attachments, NoneWithoutAListOrWithoutText) {
  // The result is nullopt and not a block with a heading and no documents.
  for (const auto& docs : {json(), json::object(), json("x"), json::array(), json::array({{{"data", "@@"}}})}) {
    EXPECT_EQ(build_doc_grounding(docs), std::nullopt) << docs.dump();
  }
}

// Each PDF is longer than the 12,000 characters taken from it, and two such ASCII texts use up the
// budget of 24,000 bytes exactly. The third entry would log a failed extraction if it were opened.
TEST(Attachments, TakesTwelveThousandCharactersEachAndStopsAtTheBudget) {
  std::string big = base64(long_pdf("harvest", 14000));
  json docs = json::array({{{"name", "one.pdf"}, {"data", big}},
                           {{"name", "two.pdf"}, {"data", big}},
                           {{"name", "three.pdf"}, {"data", base64("not a PDF, and never read")}}});
  std::optional<std::string> block;
  std::string log = captured_stderr([&] { block = build_doc_grounding(docs); });
  ASSERT_TRUE(block.has_value());
  auto blocks = blocks_of(*block);
  ASSERT_EQ(blocks.size(), 2u);
  // Every eighth character is a blank, so the cut at 12,000 falls right after one. The full count
  // shows that the text is not trimmed again after the cut.
  EXPECT_EQ(platform::char_count(blocks[0].second), 12000u);
  EXPECT_EQ(platform::char_count(blocks[1].second), 12000u);
  EXPECT_EQ(log, "");  // the third was not read
}

TEST(Attachments, BudgetCountsBytesNotCharacters) {
  // 12,000 characters of "é" words: 10,800 two-byte letters and 1,200 blanks make 22,800 bytes,
  // which leaves 1,200 for the next document.
  json docs = json::array({{{"name", "a.pdf"}, {"data", base64(long_pdf("\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9", 13000))}},
                           {{"name", "b.pdf"}, {"data", base64(long_pdf("plain", 5000))}}});
  auto block = build_doc_grounding(docs);
  ASSERT_TRUE(block.has_value());
  auto blocks = blocks_of(*block);
  ASSERT_EQ(blocks.size(), 2u);
  EXPECT_EQ(platform::char_count(blocks[0].second), 12000u);
  EXPECT_EQ(blocks[0].second.size(), 22800u);
  // 24,000 - 22,800 = 1,200, and "plain" is ASCII, so bytes and characters are the same here. The
  // limit for one document counts characters, while the budget for all of them counts bytes.
  EXPECT_EQ(platform::char_count(blocks[1].second), 1200u);
}

TEST(Attachments, HugeDocumentIsReadOnlyAsFarAsItIsUsed) {
  // A page holds 50 x 80 = 4,000 characters, so the 12,000 that are used come from about the first
  // three pages.
  std::string huge = long_pdf("chapter", 4'000'000);  // 1,000 pages
  auto block = build_doc_grounding(json::array({{{"name", "huge.pdf"}, {"data", base64(huge)}}}));
  ASSERT_TRUE(block.has_value());
  EXPECT_EQ(platform::char_count(blocks_of(*block)[0].second), 12000u);
}

TEST(Attachments, APdfThatCrashesTheReaderIsLoggedAndSkipped) {
  json docs = json::array({{{"name", "shading.pdf"}, {"data", base64(test_support::deep_shading_pdf())}},
                           {{"name", "kept.pdf"}, {"data", base64(make_pdf({"Kept text"}))}}});
  std::optional<std::string> block;
  std::string log = captured_stderr([&] { block = build_doc_grounding(docs); });
  ASSERT_TRUE(block.has_value());
  auto blocks = blocks_of(*block);
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(blocks[0], std::make_pair(std::string("kept.pdf"), std::string("Kept text")));
  // Signal 11 is SIGSEGV. The test process survives it and goes on to the next document.
  EXPECT_EQ(log, "[sorvanel] pdf extract failed for shading.pdf: the PDF reader crashed on it (signal 11)\n");
}

}  // namespace
