/*
 * Runs compose_grounding against a real folder of documents and checks the block of passages it
 * returns. Each document is read, normalized and cached under a key of path, time and size; its
 * text is then divided into windows of 1,200 characters, which are scored by the words of the
 * request. The best windows fill the block up to 24,000 characters. The tests write documents,
 * compose, and take the block apart with lines_of, or look into the cache with cache_file. Many
 * inputs are sized so that only the limit under test can be the one that stops the work.
 */
#include <fcntl.h>
#include <fstream>
#include <sys/stat.h>

#include "grounding_fixture.h"
#include "platform/files.h"
#include "publish/grounding/cache_key.h"
#include "publish/grounding/grounding.h"
#include "publish/grounding/text_cache.h"
#include "support/hostile_pdf.h"
#include "support/pdf_maker.h"
#include "support/stderr_capture.h"

namespace fs = std::filesystem;

namespace {

using publish::compose_grounding;

class Compose : public test_support::GroundingTest {
 protected:
  // The passage lines of a block, between its heading and its closing advice.
  std::vector<std::string> lines_of(const std::string& block) {
    // The heading ends at the first colon that is followed by a line break.
    size_t start = block.find(":\n") + 2;
    size_t end = block.rfind("\n\nUse these as");
    std::vector<std::string> lines;
    std::string body = block.substr(start, end - start);
    // Passages are normalized and contain no line breaks, so an empty line can only be a boundary
    // between two of them.
    for (size_t at = 0;;) {
      size_t next = body.find("\n\n", at);
      // After the last passage `next` is npos; substr() cuts the too large count down to what is
      // left, and the loop ends.
      lines.push_back(body.substr(at, next - at));
      if (next == std::string::npos) break;
      at = next + 2;
    }
    return lines;
  }
  fs::path cache_file(const fs::path& document) {
    struct stat info {};
    ::stat(document.c_str(), &info);
    // Works out the key from the document as it is on disk now, with the time in whole seconds.
    // After a document is rewritten, this names the cache file of the new version and no longer
    // the old one.
    return data / "libcache" /
           publish::grounding::cache_file_name(publish::grounding::cache_key(document, info.st_mtim.tv_sec, info.st_size));
  }
};

TEST_F(Compose, WritesTheLibraryBlockExactly) {
  use_library();
  write_doc("solar.md", "# Solar\n\nOur  solar\tfarm\nfeeds 300 homes.");
  write_doc("other.txt", "nothing to see");
  // The request says SOLAR and the document has it in other case, so the match ignores case.
  // other.txt matches no word and must not appear.
  auto block = compose_grounding("Make a page about the SOLAR farm");
  ASSERT_TRUE(block.has_value());
  EXPECT_EQ(*block,
            "\n\nYOUR DOCUMENT LIBRARY (the user's own files in " + library.path().string() +
                " \xE2\x80\x94 ground the page's content in these passages and cite them by file name; do NOT invent "
                "facts or quotes not present here):\n[solar.md] # Solar Our solar farm feeds 300 homes.\n\nUse these "
                "as the primary source of truth. Add a small \"Sources\" section near the end listing the file names "
                "you drew on. If something isn't supported by these passages, leave it out rather than inventing it.");
  // The normalized text is cached under the document version's key.
  EXPECT_EQ(platform::read_file(cache_file(library / "solar.md")).value_or(""), "# Solar Our solar farm feeds 300 homes.");
}

TEST_F(Compose, GivesNoneWithoutAnEnabledPackAFolderTermsOrMatches) {
  write_doc("solar.md", "solar farm");
  EXPECT_EQ(compose_grounding("solar farm"), std::nullopt);  // no folder, no switch
  test_support::write_text(data / "packs.json", R"({"local-library":{"enabled":true}})");
  EXPECT_EQ(compose_grounding("solar farm"), std::nullopt);  // switched on, still no folder
  use_library();
  EXPECT_TRUE(compose_grounding("solar farm").has_value());
  EXPECT_EQ(compose_grounding("an ox in a sea"), std::nullopt);  // every word under 3 bytes
  EXPECT_EQ(compose_grounding("windmill"), std::nullopt);        // nothing matches
  // The folder is still set and still matches, so the switch alone decides here.
  test_support::write_text(data / "packs.json", R"({"local-library":{"enabled":false}})");
  EXPECT_EQ(compose_grounding("solar farm"), std::nullopt);
  fs::remove(data / "packs.json");
  test_support::write_text(data / "library_path.txt", (library / "missing").string());
  EXPECT_EQ(compose_grounding("solar farm"), std::nullopt);
}

TEST_F(Compose, OrdersByScoreThenByScanOrder) {
  use_library();
  write_doc("only/a.md", "kiwi once");
  write_doc("only/b.md", "kiwi kiwi twice");
  write_doc("only/c.md", "kiwi once more");
  auto block = compose_grounding("kiwi");
  ASSERT_TRUE(block.has_value());
  auto lines = lines_of(*block);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "[b.md] kiwi kiwi twice");
  // a.md and c.md tie: they keep the order in which the scan listed them.
  std::vector<std::string> listed;
  // The order of directory_iterator is unspecified, so the expected order comes from listing the
  // same unchanged folder again instead of being written down.
  for (const auto& entry : fs::directory_iterator(library / "only")) listed.push_back(entry.path().filename().string());
  std::erase(listed, "b.md");
  // Takes the four characters after '[', such as "a.md". The label is the bare file name, without
  // the subfolder.
  EXPECT_EQ(lines[1].substr(1, 4), listed[0]);
  EXPECT_EQ(lines[2].substr(1, 4), listed[1]);
}

TEST_F(Compose, RepeatedRequestWordsDoubleTheirWeight) {
  use_library();
  write_doc("a.md", "pear pear pear");
  write_doc("b.md", "plum plum");
  // Here each word counts once, so pear leads with 3 to 2. A score is the number of times a word
  // occurs in the passage times the number of times the request has it.
  auto once = compose_grounding("pear plum");
  auto twice = compose_grounding("plum plum pear");  // plum now scores 4 against pear's 3
  ASSERT_TRUE(once && twice);
  EXPECT_EQ(lines_of(*once)[0], "[a.md] pear pear pear");
  EXPECT_EQ(lines_of(*twice)[0], "[b.md] plum plum");
}

TEST_F(Compose, BudgetStopsAt24000CharactersOfPassageText) {
  use_library();
  // One document of thirty full windows that each match once.
  std::string window = "grape " + std::string(1193, 'w') + " ";
  std::string text;
  for (int i = 0; i < 30; ++i) text += window;
  write_doc("big.txt", text);
  auto block = compose_grounding("grape");
  ASSERT_TRUE(block.has_value());
  auto lines = lines_of(*block);
  // The thirty windows make 36,000 characters, and 24,000 / 1,200 = 20 of them fit.
  ASSERT_EQ(lines.size(), 20u);
  // The label in front does not count toward the budget, and the blank at the end of each window
  // is kept.
  for (const auto& line : lines) EXPECT_EQ(line.size(), std::string("[big.txt] ").size() + 1200);
}

TEST_F(Compose, BudgetCutsTheLastLineMidWord) {
  use_library();
  std::string text;
  for (int i = 0; i < 21; ++i) text += "melon " + std::string(1194, 'm');  // windows of 1,200 each
  write_doc("a.txt", text);
  // 12 + 400 = 412 characters. With a score of 2 it comes before the windows of a.txt, which score
  // 1 each, and shifts the budget's end into the middle of a window.
  write_doc("b/c.txt", "melon melon " + std::string(400, 'z'));  // scores 2: first
  auto block = compose_grounding("melon");
  ASSERT_TRUE(block.has_value());
  auto lines = lines_of(*block);
  // 24,000 - 412 = 23,588, which holds 19 full windows (22,800) and 788 characters of another.
  // With c.txt that makes 21 lines, and the last window of a.txt is left out.
  ASSERT_EQ(lines.size(), 21u);
  EXPECT_EQ(lines[0], "[c.txt] melon melon " + std::string(400, 'z'));
  size_t total = 412;
  for (size_t i = 1; i < lines.size(); ++i) total += lines[i].size() - std::string("[a.txt] ").size();
  EXPECT_EQ(total, 24000u);
  EXPECT_EQ(lines.back().size(), std::string("[a.txt] ").size() + 1200 - 412);
}

TEST_F(Compose, ManySmallPassagesAllAppear) {
  use_library();
  // Each passage is 100 characters, 4,000 in all, so the budget is far from full: the number of
  // passages has no limit near 40.
  for (int i = 0; i < 40; ++i) write_doc("d" + std::to_string(i) + ".md", "fig " + std::string(96, 'f'));
  auto block = compose_grounding("fig");
  ASSERT_TRUE(block.has_value());
  EXPECT_EQ(lines_of(*block).size(), 40u);
}

TEST_F(Compose, SearchesOnlyTheFirst200Documents) {
  use_library();
  // 200 passages of 4 characters use only 800 of the budget, so it must be the number of documents
  // that ends the search.
  for (int i = 0; i < 230; ++i) write_doc("d" + std::to_string(i) + ".md", "lime");
  auto block = compose_grounding("lime");
  ASSERT_TRUE(block.has_value());
  EXPECT_EQ(lines_of(*block).size(), 200u);
}

TEST_F(Compose, CachedTextStandsUntilSizeOrTimeChanges) {
  use_library();
  write_doc("notes.md", "apple pie");
  ASSERT_TRUE(compose_grounding("apple").has_value());
  struct stat before {};
  ::stat((library / "notes.md").c_str(), &before);
  write_doc("notes.md", "berry pie");  // same size
  // Puts the old times back. Path, size and time are then the same as before, so the key is too,
  // and the old text is found in the cache although the file has changed.
  struct timespec times[2] = {before.st_atim, before.st_mtim};
  ::utimensat(AT_FDCWD, (library / "notes.md").c_str(), times, 0);
  EXPECT_TRUE(compose_grounding("apple").has_value());
  EXPECT_EQ(compose_grounding("berry"), std::nullopt);

  write_doc("notes.md", "berry pies");  // a new size is a new version
  EXPECT_TRUE(compose_grounding("berry").has_value());
  // One cache file for each version: the entry of the older version is not removed when a new one
  // is written.
  EXPECT_EQ(std::distance(fs::directory_iterator(data / "libcache"), fs::directory_iterator()), 2);
}

TEST_F(Compose, ReadsPdfDocumentsOnceThroughTheCache) {
  use_library();
  // The extension is in capitals and still has to be recognized as a PDF. The second page shows
  // that the text does not end with the first.
  write_doc("Report.PDF", test_support::make_pdf({"Annual report\nThe orchard grew", "More about the orchard"}));
  auto block = compose_grounding("orchard");
  ASSERT_TRUE(block.has_value());
  EXPECT_NE(block->find("[Report.PDF] Annual report The orchard grew"), std::string::npos) << *block;
  auto cached = platform::read_file(cache_file(library / "Report.PDF"));
  ASSERT_TRUE(cached.has_value());
  // Line breaks and the change of page have become blanks before the text is cached.
  EXPECT_EQ(cached->find('\n'), std::string::npos);
  EXPECT_NE(cached->find("More about the orchard"), std::string::npos);
}

// All the files with content mention "orchard", so any that was wrongly used would show up as an
// extra line.
TEST_F(Compose, BadDocumentsContributeNothing) {
  use_library();
  write_doc("fake.pdf", "orchard, but not a PDF at all");
  write_doc("locked.pdf", test_support::encrypt_pdf(test_support::make_pdf({"orchard secrets"}), "pw"));
  write_doc("latin1.txt", "orchard caf\xE9");  // not UTF-8
  // FF cannot occur in UTF-8. The document is still searched, but its passage is labelled
  // "document" instead of the file name.
  write_doc("bad\xFFname.md", "orchard in a badly named file");
  // Listed in the folder but impossible to open, since its target does not exist.
  fs::create_symlink(library / "nowhere.md", library / "dangling.md");
  ::mkfifo((library / "pipe.md").c_str(), 0644);
  write_doc("good.md", "orchard rows");
  auto block = compose_grounding("orchard");
  ASSERT_TRUE(block.has_value());
  auto lines = lines_of(*block);
  // Both passages score 1, so their order follows the scan, which is not fixed; sorting makes them
  // comparable.
  std::sort(lines.begin(), lines.end());
  std::vector<std::string> want{"[document] orchard in a badly named file", "[good.md] orchard rows"};
  EXPECT_EQ(lines, want);
  // Failed extractions are cached as empty text; nothing is cached for what could not be read.
  EXPECT_EQ(platform::read_file(cache_file(library / "fake.pdf")).value_or("?"), "");
  EXPECT_EQ(platform::read_file(cache_file(library / "locked.pdf")).value_or("?"), "");
  EXPECT_EQ(platform::read_file(cache_file(library / "latin1.txt")).value_or("?"), "");
}

// A library PDF that crashes the reader is logged once, cached as empty text, and the rest of
// the library still grounds the build.
TEST_F(Compose, APdfThatCrashesTheReaderIsLoggedOnceAndCachedEmpty) {
  use_library();
  write_doc("shading.pdf", test_support::deep_shading_pdf());
  write_doc("good.md", "orchard rows");
  std::optional<std::string> block;
  std::string log = test_support::captured_stderr([&] { block = compose_grounding("orchard"); });
  ASSERT_TRUE(block.has_value());
  EXPECT_EQ(lines_of(*block), std::vector<std::string>{"[good.md] orchard rows"});
  EXPECT_EQ(log, "[sorvanel] pdf extract failed for " + (library / "shading.pdf").string() +
                     ": the PDF reader crashed on it (signal 11)\n");
  EXPECT_EQ(platform::read_file(cache_file(library / "shading.pdf")).value_or("?"), "");
  // The empty cache entry answers for the document the second time. Without it, each build would
  // start the reader on the same PDF and log the same crash again.
  EXPECT_EQ(test_support::captured_stderr([&] { compose_grounding("orchard"); }), "");
}

// A text file is read only as far as its first 4 MiB, however large it is, and a character cut
// at that point does not make the rest unreadable.
TEST_F(Compose, ReadsOnlyTheStartOfAHugeTextFile) {
  use_library();
  {
    // The inner block closes the stream, so the text is in the file before it is extended.
    std::ofstream huge(library / "huge.txt");
    huge << "orchard at the start";
  }
  fs::resize_file(library / "huge.txt", size_t{1} << 30);  // sparse: no disk is used
  // "pear " and the x's fill MAX_DOCUMENT_TEXT - 1 bytes, so the first byte of "é" is the last one
  // read and its second byte is cut off.
  std::string cut = "pear " + std::string(publish::grounding::MAX_DOCUMENT_TEXT - 6, 'x') + "\xC3\xA9 lemon";
  write_doc("cut.txt", cut);  // "é" straddles the 4 MiB mark, "lemon" lies past it
  auto block = compose_grounding("orchard pear lemon");
  ASSERT_TRUE(block.has_value());
  auto lines = lines_of(*block);
  std::sort(lines.begin(), lines.end());
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].starts_with("[cut.txt] pear xxx")) << lines[0].substr(0, 40);
  EXPECT_TRUE(lines[1].starts_with("[huge.txt] orchard at the start")) << lines[1].substr(0, 40);
  // The word is in the file but past the part that is read, so it can never match.
  EXPECT_EQ(compose_grounding("lemon"), std::nullopt);
}

TEST_F(Compose, ScoresAtMost64MiBOfTextPerBuild) {
  use_library();
  for (int i = 0; i < 17; ++i) {
    fs::path document = library / ("d" + std::to_string(i) + ".txt");
    // The temporary stream is closed at the end of this statement, before the file is resized.
    std::ofstream(document) << "orchard ";
    fs::resize_file(document, publish::grounding::MAX_DOCUMENT_TEXT);  // the rest is NUL, kept as text
  }
  auto block = compose_grounding("orchard");
  ASSERT_TRUE(block.has_value());
  // 17 documents of 4 MiB make 68 MiB, and 64 MiB cover 16 of them. The passage budget has room
  // for 20 windows, so it is not what stops the list here.
  EXPECT_EQ(lines_of(*block).size(), 16u);
}

// Passages that can no longer reach the block are dropped while the library is searched; the
// block is the same as from all of them: the best first, ties in window order.
TEST_F(Compose, DroppingUnreachablePassagesKeepsTheBlock) {
  use_library();
  auto unit = [](int i) {
    char text[16];
    // 9 characters of text, 5 digits and a blank fill the buffer exactly together with the closing
    // NUL; the numbers stay below 100,000 and so never need a sixth digit.
    std::snprintf(text, sizeof text, "lime pie %05d ", i);  // 15 characters: 80 to a window
    return std::string(text);
  };
  std::string many;
  // 100,000 / 80 = 1,250 windows with equal scores, far more than the 20 or so that can reach the
  // block.
  for (int i = 0; i < 100000; ++i) many += unit(i);  // 1.5 MB, every window scores 80
  write_doc("many.md", many);
  std::string best;
  // Scores 200 against 80, so it leads whichever file is scanned first. Its 1,000 characters
  // become 999, since normalizing drops the blank at the end.
  for (int i = 0; i < 200; ++i) best += "lime ";
  write_doc("best.md", best);
  // Rebuilds the n-th window of many.md, so that a wrong or misplaced passage shows by its
  // numbers.
  auto window = [&](int n) {
    std::string text;
    for (int i = n * 80; i < (n + 1) * 80; ++i) text += unit(i);
    return text;
  };
  auto block = compose_grounding("lime");
  ASSERT_TRUE(block.has_value());
  auto lines = lines_of(*block);
  ASSERT_EQ(lines.size(), 21u);  // 999 + 19 x 1,200 + 201 characters
  EXPECT_EQ(lines[0], "[best.md] " + best.substr(0, best.size() - 1));
  for (int n = 0; n < 19; ++n) EXPECT_EQ(lines[n + 1], "[many.md] " + window(n)) << n;
  // 999 + 19 x 1,200 = 23,799, which leaves 201 characters for the twentieth window.
  EXPECT_EQ(lines[20], "[many.md] " + window(19).substr(0, 201));
}

}  // namespace
