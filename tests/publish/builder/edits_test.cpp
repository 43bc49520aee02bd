/*
 * Checks how a model's reply becomes a new page: search-and-replace blocks are applied to the old
 * page, or a whole-page answer is asked for and stripped of fences and chatter. The text functions
 * run over case tables. The rewrite tests send real requests to a FakeChatService, which gives
 * scripted answers and records what it was sent. edit_or_rewrite joins both ways: it takes an
 * edited page as it is and asks the model only when there is none.
 */
#include "publish/builder/edits.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/fake_chat_service.h"

namespace {

using test_support::FakeChatService;

// Builds one well-formed block. The line feeds put around both texts are trimmed off again when
// the block is read, so block("Old", "Kept") looks for Old alone and also matches inside a line.
std::string block(const std::string& search, const std::string& replacement) {
  return "<<<<<<< SEARCH\n" + search + "\n=======\n" + replacement + "\n>>>>>>> REPLACE\n";
}

TEST(ApplySearchReplace, AppliesBlocksInOrderAndSkipsTheOnesThatDoNotFit) {
  // The paragraph stands here twice, so a replacement that touched more than the first occurrence
  // would show.
  const std::string page = "<h1>Old</h1>\n<p>one</p>\n<p>one</p>\n";
  // An empty result means that no block applied; one block that fits is enough for a page,
  // whatever was skipped. Blocks work on the text left by those before them. Trimming also
  // explains the blank line in "empty replacement deletes": the search text loses its final line
  // feed, so the one in the page stays behind.
  struct Case {
    const char* name;
    std::string reply;
    std::optional<std::string> result;
  } cases[] = {
      {"second block finds what the first inserted",
       "Sure thing!\n" + block("<h1>Old</h1>", "<h1>New</h1>") + "and then\n" + block("<h1>New</h1>", "<h1>Newer</h1>"),
       "<h1>Newer</h1>\n<p>one</p>\n<p>one</p>\n"},
      {"only the first occurrence is replaced", block("<p>one</p>", "<p>two</p>"),
       "<h1>Old</h1>\n<p>two</p>\n<p>one</p>\n"},
      {"a middle block that does not fit is skipped",
       block("<h1>Old</h1>", "<h1>A</h1>") + block("<p>missing</p>", "x") + block("<p>one</p>", "<p>B</p>"),
       "<h1>A</h1>\n<p>B</p>\n<p>one</p>\n"},
      {"no block fits", block("<p>missing</p>", "x"), std::nullopt},
      {"no marker at all", "<!doctype html><html></html>", std::nullopt},
      {"no REPLACE marker", "<<<<<<< SEARCH\n<h1>Old</h1>\n=======\n<h1>X</h1>\n", std::nullopt},
      {"REPLACE before the divider", "<<<<<<< SEARCH\n<h1>Old</h1>\n>>>>>>> REPLACE\n=======\n", std::nullopt},
      {"empty search text", "<<<<<<< SEARCH\n=======\n<h1>X</h1>\n>>>>>>> REPLACE", std::nullopt},
      {"empty replacement deletes", block("<p>one</p>\n", ""), "<h1>Old</h1>\n\n<p>one</p>\n"},
      {"markers need no line breaks", "<<<<<<< SEARCHOld=======Gone>>>>>>> REPLACE", "<h1>Gone</h1>\n<p>one</p>\n<p>one</p>\n"},
      {"text after REPLACE is ignored", block("Old", "Kept") + "trailing words", "<h1>Kept</h1>\n<p>one</p>\n<p>one</p>\n"},
      {"markers are case-sensitive", "<<<<<<< search\nOld\n=======\nX\n>>>>>>> replace", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(publish::apply_search_replace(page, c.reply), c.result) << c.name;
  }
}

TEST(ApplySearchReplace, IndentationAndCarriageReturnsMustMatchExactly) {
  // The page has carriage returns and indentation, both of which the search text must repeat
  // exactly. Only line ends at the very start and end of the search text are forgiven.
  const std::string page = "<ul>\r\n    <li>a</li>\r\n    <li>b</li>\r\n</ul>\r\n";
  struct Case {
    const char* name;
    std::string reply;
    bool applies;
  } cases[] = {
      {"inner carriage return kept", "<<<<<<< SEARCH\r\n    <li>a</li>\r\n    <li>b</li>\r\n=======\r\n    <li>c</li>\r\n>>>>>>> REPLACE", true},
      {"without inner carriage returns", block("    <li>a</li>\n    <li>b</li>", "x"), false},
      {"indentation differs", block("      <li>a</li>", "x"), false},
      {"outer line ends only are trimmed", "<<<<<<< SEARCH\r\n\r\n    <li>a</li>\r\n\n=======\nx\n>>>>>>> REPLACE", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(publish::apply_search_replace(page, c.reply).has_value(), c.applies) << c.name;
  }
  // The search text is trimmed to the two list items with the line end between them. The line end
  // after the second item is therefore not replaced and still stands before the closing tag.
  EXPECT_EQ(publish::apply_search_replace(page, cases[0].reply), "<ul>\r\n    <li>c</li>\r\n</ul>\r\n");
}

TEST(TrimBlock, RemovesOnlyLineEndsAtBothEnds) {
  // Carriage returns and line feeds go in whatever order they come, but the leading spaces and the
  // trailing space and tab stay, since indentation is part of the match.
  EXPECT_EQ(publish::apply_search_replace_::trim_block("\r\n\n  a\r\nb \t\n\r"), "  a\r\nb \t");
  EXPECT_EQ(publish::apply_search_replace_::trim_block("\n\r\n"), "");
}

TEST(StripFences, CleansAnswersThatShouldBePages) {
  // An opening fence counts only at the start of the answer. Its line is dropped and the text is
  // cut at the closing fence; then whatever precedes the doctype or html tag goes too. Nothing is
  // cut after the closing html tag, so a remark there survives unless a fence ended the page
  // first.
  struct Case {
    const char* name;
    std::string answer;
    std::string page;
  } cases[] = {
      {"fenced with a language", "```html\n<!doctype html><html></html>\n```", "<!doctype html><html></html>"},
      {"fenced, text before the doctype inside", "```html\nHere:\n<!DOCTYPE html><p>x</p>\n```", "<!DOCTYPE html><p>x</p>"},
      {"remark after the closing fence dropped", "```\n<html><body></body></html>\n```\nEnjoy your page!",
       "<html><body></body></html>"},
      {"leading sentence dropped, capitals kept", "Sure! Here it is.\n<!DOCTYPE html>\n<html></html>",
       "<!DOCTYPE html>\n<html></html>"},
      {"remark after </html> stays outside a fence", "<!doctype html><html></html>\nHope you like it.",
       "<!doctype html><html></html>\nHope you like it."},
      {"html without a doctype", "ok <HTML lang=en></HTML>", "<HTML lang=en></HTML>"},
      {"no fence and no html", "  just words \n", "just words"},
      {"a lone fence", "```", ""},
      {"a fence without a line feed is cut at itself", "```<html></html>", ""},
      {"a fence not at the start is kept", "Intro\n```\n<b>x</b>\n```", "Intro\n```\n<b>x</b>\n```"},
  };
  for (const auto& c : cases) EXPECT_EQ(publish::strip_fences(c.answer), c.page) << c.name;
}

// Only the haystack is lowered, so callers must pass the needle in small letters: "<HTML" is not
// found even in "<html>". An empty needle is found everywhere, also in an empty haystack.
TEST(FindCi, ReadsTheHaystacksCapitalsAsSmallLetters) {
  struct Case {
    const char* haystack;
    const char* needle;
    bool found;
  } cases[] = {
      {"<!DOCTYPE html>", "<!doctype", true}, {"<Html>", "<html", true},   {"<ht", "<html", false},
      {"abc", "", true},                      {"", "", true},              {"<html>", "<HTML", false},
      {"x<IMG src>", "<img", true},           {"<im g", "<img", false},
  };
  for (const auto& c : cases) EXPECT_EQ(publish::find_ci(c.haystack, c.needle), c.found) << c.haystack << " / " << c.needle;
}

class FullRewrite : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture for each test, so the list of recorded requests starts empty;
  // the counts and indexes below rely on that.
  FakeChatService service;
  publish::ModelEndpoint endpoint() const { return {service.base_url() + "/v1/chat/completions", "key-123"}; }
};

TEST_F(FullRewrite, SendsTheWholePageAndTakesTheCleanedContent) {
  service.answer(FakeChatService::message("```html\n<!doctype html><p>new</p>\n```"));
  auto page = publish::full_rewrite("SYSTEM", "<p>old</p>", "make it new", "glm-5.2", endpoint());
  EXPECT_EQ(page, "<!doctype html><p>new</p>");

  auto seen = service.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "/v1/chat/completions");
  EXPECT_EQ(seen[0].authorization, "Bearer key-123");
  EXPECT_EQ(seen[0].content_type, "application/json");
  // The body is compared as text, with its keys in alphabetical order. A field added to the
  // request must be added here at its sorted place.
  EXPECT_EQ(seen[0].body,
            R"({"max_tokens":8000,"messages":[{"content":"SYSTEM","role":"system"},{"content":"Here is the current )"
            R"(index.html:\n\n<p>old</p>\n\nApply this change and output the FULL updated index.html:\nmake it new",)"
            R"("role":"user"}],"model":"glm-5.2","temperature":0.4})");
}

TEST_F(FullRewrite, NothingUsableGivesNone) {
  // Failures of different kinds must all end in an empty result: no choices, content that is blank
  // once trimmed or stripped of its fence, HTTP errors with and without JSON, and content that is
  // a number instead of a string.
  const std::vector<test_support::ScriptedAnswer> answers = {
      {.content_type = "application/json", .pieces = {R"({"choices":[]})"}},
      FakeChatService::message(" \n\t "),
      FakeChatService::message("```"),
      {.status = 500, .content_type = "text/html", .pieces = {"<html><body>Internal error</body></html>"}},
      {.status = 401, .content_type = "application/json", .pieces = {R"({"error":{"message":"invalid key"}})"}},
      {.content_type = "application/json", .pieces = {R"({"choices":[{"message":{"content":42}}]})"}},
  };
  for (const auto& answer : answers) {
    service.answer(answer);
    EXPECT_FALSE(publish::full_rewrite("S", "<p>old</p>", "x", "m", endpoint())) << answer.pieces[0];
  }
}

TEST_F(FullRewrite, CarriesAPageLargerThanTheArgumentLimitAndKeepsTheKeyOffTheCommandLine) {
  // 300 * 1024 is 307200 bytes, more than the 128 KiB Linux usually allows for a single argument,
  // so the page cannot travel on a command line.
  std::string big_page = "<!doctype html><html><body>" + std::string(300 * 1024, 'x') + "</body></html>";
  service.answer(FakeChatService::message(big_page));
  auto page = publish::full_rewrite("S", big_page, "keep it", "m", endpoint());
  EXPECT_EQ(page, big_page);
  auto body = nlohmann::json::parse(service.requests().at(0).body);
  EXPECT_NE(body["messages"][1]["content"].get<std::string>().find(big_page), std::string::npos);

  // Arguments of a running process can be read from the process list, so the key must not appear
  // in them.
  auto command = publish::chat_command(endpoint(), "{}", false);
  for (const auto& arg : command.args) EXPECT_EQ(arg.find("key-123"), std::string::npos) << arg;
}

TEST_F(FullRewrite, EditOrRewriteAsksTheModelOnlyWhenNoEditApplied) {
  EXPECT_EQ(publish::edit_or_rewrite(std::string("<p>edited</p>"), "S", "<p>old</p>", "x", "m", endpoint()),
            "<p>edited</p>");
  // No answer was scripted and none was requested: the edited page came back without a call to the
  // model.
  EXPECT_TRUE(service.requests().empty());
  service.answer(FakeChatService::message("<html>rewritten</html>"));
  EXPECT_EQ(publish::edit_or_rewrite(std::nullopt, "S", "<p>old</p>", "x", "m", endpoint()), "<html>rewritten</html>");
  EXPECT_EQ(service.requests().size(), 1u);
}

TEST(FullRewriteKey, ConfigQuotingKeepsOddKeysInOneHeader) {
  test_support::FakeChatService service;
  service.answer(FakeChatService::message("<html>ok</html>"));
  // The key holds a quote and a backslash, which must reach the service unchanged. A line break
  // could not stay within one header line, so usable_key refuses it, as it does an empty key.
  auto page = publish::full_rewrite("S", "p", "x", "m", {service.base_url() + "/v1/chat/completions", R"(a"b\c)"});
  EXPECT_EQ(page, "<html>ok</html>");
  EXPECT_EQ(service.requests().at(0).authorization, R"(Bearer a"b\c)");
  EXPECT_FALSE(publish::usable_key("line\nbreak"));
  EXPECT_FALSE(publish::usable_key(""));
  EXPECT_TRUE(publish::usable_key(R"(a"b\c)"));
}

}  // namespace
