/*
 * Checks that pdf_text gives back the text of a document and turns what it cannot read into an
 * error. The documents are made in memory, from plain pages to ones built to crash the reader,
 * exhaust its memory or keep it busy without end. The reading happens in a child process, so the
 * later tests also look for children left behind under the reader's name. Limits are passed in
 * where a test needs one particular limit to be the one that strikes.
 */
#include "platform/pdf.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <thread>
#include <unistd.h>

#include "platform/text.h"
#include "support/hostile_pdf.h"
#include "support/pdf_maker.h"
#include "support/processes.h"
#include "support/temp_dir.h"

namespace {

using test_support::make_pdf;

TEST(PdfText, ReadsEveryPageInOrder) {
  // Parentheses delimit strings in the contents of a PDF page, so this line shows that they come
  // back as text; C3 A9 is an accented letter in UTF-8, two bytes that must survive as well.
  auto text = platform::pdf_text(make_pdf({"Quarterly report\nRevenue grew (a lot)", "Second page Caf\xC3\xA9"}));
  ASSERT_TRUE(text.has_value()) << text.error();
  auto first = text->find("Quarterly report");
  auto paren = text->find("Revenue grew (a lot)");
  auto second = text->find("Second page Caf\xC3\xA9");
  EXPECT_NE(first, std::string::npos) << *text;
  EXPECT_NE(paren, std::string::npos) << *text;
  ASSERT_NE(second, std::string::npos) << *text;
  EXPECT_LT(first, second);
}

TEST(PdfText, RefusesWhatIsNotAReadablePdf) {
  std::string pdf = make_pdf({"hello there"});
  // The last case is the first third of a good file. A reader may salvage something from such a
  // piece, so the loop accepts a result as well as an error; the checks after it demand an error
  // for the empty input and for the plain text.
  const std::string cases[] = {"", "hello, not a pdf", "%PDF-1.4\n garbage", pdf.substr(0, pdf.size() / 3)};
  for (const auto& bytes : cases) {
    auto text = platform::pdf_text(bytes);
    if (text) EXPECT_EQ(text->find("hello there"), std::string::npos);  // never invents the text
    if (!text) EXPECT_FALSE(text.error().empty());
  }
  EXPECT_FALSE(platform::pdf_text("").has_value());
  EXPECT_FALSE(platform::pdf_text("hello, not a pdf").has_value());
}

TEST(PdfText, PasswordProtectedDocumentIsAnError) {
  std::string pdf = make_pdf({"secret plans"});
  auto locked = platform::pdf_text(test_support::encrypt_pdf(pdf, "hunter2"));
  ASSERT_FALSE(locked.has_value());
  EXPECT_EQ(locked.error(), "the document is protected by a password");

  // Encrypted without a user password: it opens like any other.
  auto open = platform::pdf_text(test_support::encrypt_pdf(pdf, ""));
  ASSERT_TRUE(open.has_value()) << open.error();
  EXPECT_NE(open->find("secret plans"), std::string::npos);
}

TEST(PdfText, StopsAfterThePageThatGivesEnoughText) {
  std::vector<std::string> pages;
  for (int i = 0; i < 2000; ++i) pages.push_back("page" + std::to_string(i) + " words words");
  std::string pdf = make_pdf(pages);
  auto start = platform::pdf_text(pdf, 30);  // "page0wordswords" and "page1wordswords" make 30
  ASSERT_TRUE(start.has_value()) << start.error();
  // The space after the number matters: without it "page1" would also be found in page10 and
  // "page2" in page20.
  EXPECT_NE(start->find("page1 "), std::string::npos) << *start;
  EXPECT_EQ(start->find("page2 "), std::string::npos) << *start;
  auto all = platform::pdf_text(pdf);
  ASSERT_TRUE(all.has_value());
  EXPECT_NE(all->find("page1999 words"), std::string::npos);
}

}  // namespace

namespace {

using namespace std::chrono_literals;

// The reader's process name: "sorvanel-pdf-text" cut to the 15 bytes the kernel keeps.
constexpr const char* READER = "sorvanel-pdf-te";

struct Hostile {
  const char* name;
  std::string pdf;
};

TEST(PdfText, ReadsFromADescriptorOfTheCaller) {
  test_support::TempDir dir;
  test_support::write_text(dir / "a.pdf", make_pdf({"From the file itself"}));
  int fd = ::open((dir / "a.pdf").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // The descriptor is passed in place of the bytes, and it remains the caller's to close, as the
  // next line does.
  auto text = platform::pdf_text(fd);
  ::close(fd);
  ASSERT_TRUE(text.has_value()) << text.error();
  EXPECT_NE(text->find("From the file itself"), std::string::npos) << *text;
}

TEST(PdfText, TextIsBoundedAndEndsAtAWholeCharacter) {
  std::string page;
  for (int i = 0; i < 40; ++i) page += "caf\xC3\xA9 ";
  std::vector<std::string> pages(40, page);
  // A word is 6 bytes, so a page has 240 and the document 9600, well past the 1001 allowed. The
  // count of enough text is set to its maximum, which leaves max_text as the bound that cuts. The
  // lower check of 990 leaves room for dropping a partial character.
  auto text = platform::pdf_text(make_pdf(pages), std::numeric_limits<size_t>::max(), {.max_text = 1001});
  ASSERT_TRUE(text.has_value()) << text.error();
  EXPECT_LE(text->size(), 1001u);
  EXPECT_GE(text->size(), 990u);
  EXPECT_TRUE(platform::is_valid_utf8(*text));
}

// The reader crashes on this one (its stack runs out); the caller gets an error and lives on.
TEST(PdfText, AReaderThatCrashesIsAnError) {
  auto text = platform::pdf_text(test_support::deep_shading_pdf());
  ASSERT_FALSE(text.has_value());
  EXPECT_NE(text.error().find("crashed"), std::string::npos) << text.error();
  EXPECT_TRUE(test_support::no_child_named(READER));
}

// Memory grows as the reader works, so the time limits are set out of reach of a busy machine.
TEST(PdfText, AReaderThatNeedsTooMuchMemoryIsAnError) {
  // The address space is limited to 256 << 20 bytes, which is 256 MiB.
  auto text = platform::pdf_text(test_support::overlapping_words_pdf(4'000'000), std::numeric_limits<size_t>::max(),
                                 {.address_space = rlim_t{256} << 20, .cpu = 120s, .wall = 120s});
  ASSERT_FALSE(text.has_value());
  EXPECT_EQ(text.error(), "the document needs too much memory");
}

// Documents a reader never finishes end within the limits: the CPU limit or the wall time,
// whichever comes first on a busy machine. They are read side by side with the program's own
// limits, and nothing is left running after them.
TEST(PdfText, EndlessDocumentsEndWithinTheirLimits) {
  std::vector<Hostile> documents = {{"far object stream", test_support::far_object_stream_pdf()},
                                    {"repeated contents", test_support::repeated_contents_pdf()},
                                    {"nested marked content", test_support::nested_marked_content_pdf()},
                                    {"nested forms", test_support::nested_forms_pdf()}};
  platform::PdfLimits limits;
  // Sized before the threads start: every thread writes its own element, no vector grows
  // meanwhile, and the elements are read after the joins, so no lock is needed.
  std::vector<std::expected<std::string, std::string>> results(documents.size());
  std::vector<std::chrono::steady_clock::duration> took(documents.size());
  std::vector<std::thread> readers;
  for (size_t i = 0; i < documents.size(); ++i) {
    // The index is copied because the loop goes on changing it; the vectors are captured by
    // reference and outlive the threads, which are joined below.
    readers.emplace_back([&, i] {
      auto start = std::chrono::steady_clock::now();
      results[i] = platform::pdf_text(documents[i].pdf);
      took[i] = std::chrono::steady_clock::now() - start;
    });
  }
  for (auto& reader : readers) reader.join();
  for (size_t i = 0; i < documents.size(); ++i) {
    SCOPED_TRACE(documents[i].name);
    ASSERT_FALSE(results[i].has_value());
    EXPECT_EQ(results[i].error(), "reading the document took too long");
    // The 5 s on top of the wall limit are for starting the reader and clearing it away.
    EXPECT_LT(took[i], limits.wall + 5s);
  }
  EXPECT_TRUE(test_support::children_named(READER).empty());
}

TEST(PdfText, EachLimitEndsAnEndlessDocument) {
  struct Case {
    const char* name;
    // Both limits give the same error text, so the time taken tells them apart: one limit is small
    // (1 s or 1500 ms) while the other stays at 120 s, and ending within 60 s means that the small
    // one struck.
    platform::PdfLimits limits;
  } cases[] = {{"CPU time", {.cpu = 1s, .wall = 120s}}, {"wall time", {.cpu = 120s, .wall = 1500ms}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto start = std::chrono::steady_clock::now();
    auto text = platform::pdf_text(test_support::nested_forms_pdf(), std::numeric_limits<size_t>::max(), c.limits);
    ASSERT_FALSE(text.has_value());
    EXPECT_EQ(text.error(), "reading the document took too long");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 60s);
    EXPECT_TRUE(test_support::children_named(READER).empty());
  }
}

}  // namespace
