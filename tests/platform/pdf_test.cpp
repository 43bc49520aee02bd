#include "platform/pdf.h"

#include <gtest/gtest.h>

#include "support/pdf_maker.h"

namespace {

using test_support::make_pdf;

TEST(PdfText, ReadsEveryPageInOrder) {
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
  EXPECT_NE(start->find("page1 "), std::string::npos) << *start;
  EXPECT_EQ(start->find("page2 "), std::string::npos) << *start;
  auto all = platform::pdf_text(pdf);
  ASSERT_TRUE(all.has_value());
  EXPECT_NE(all->find("page1999 words"), std::string::npos);
}

}  // namespace
