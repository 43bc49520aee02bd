/*
 * Checks how the prompts for the model are put together: a fixed head, a core that is fetched,
 * cached or built in, the asset rules with the libraries' address filled in, and the templates for
 * user messages. The cache tests drive prompt_core() through FakeSource, so they need neither
 * network nor waiting. The fetch tests ask a local fake service instead, and the address test sets
 * an environment variable. A core keeps its {LIBS} placeholder through fetching, parsing and
 * caching; assemble_system_prompt() replaces it at the end.
 */
#include "publish/builder/prompts.h"

#include <cstdlib>
#include <gtest/gtest.h>

#include "support/fake_chat_service.h"

namespace {

using namespace std::chrono_literals;
using publish::MonotonicTime;

constexpr const char* kDesign = "VERSION: 7\nDESIGN SYSTEM\nfetched rules {LIBS}/x.js\n";

// A prompt-core source whose clock the test moves and whose fetch answers as the test says.
struct FakeSource {
  MonotonicTime now{};
  // Empty stands for a fetch that fails, which is also the state at the start.
  std::optional<std::string> next_fetch;
  int fetches = 0;
  // Both functions hold `this`, so the FakeSource must outlive the source and stay in place.
  // Sources made one after another share the same clock and count.
  publish::PromptCoreSource source() {
    return {[this] {
              ++fetches;
              return next_fetch;
            },
            [this] { return now; }};
  }
};

TEST(PromptHead, IsTheFixedContractText) {
  // The pieces below cover only parts of the text; the length also catches words added or dropped
  // between them.
  EXPECT_EQ(publish::PROMPT_HEAD.size(), 560u);
  EXPECT_TRUE(publish::PROMPT_HEAD.starts_with("You are Sorvanel - a calm, tasteful design partner"));
  EXPECT_NE(publish::PROMPT_HEAD.find("\n\nOUTPUT CONTRACT\nFirst write ONE short"), std::string_view::npos);
  EXPECT_TRUE(publish::PROMPT_HEAD.ends_with("except for the allowed assets listed below."));
}

TEST(ParsePromptCore, SplitsTheVersionLine) {
  // The text is trimmed first, and a version line counts only if a line feed still ends it.
  // "VERSION:\n" is trimmed to "VERSION:" and so stays in the body, while "VERSION:\nbody" has a
  // version that is present but empty.
  struct Case {
    const char* text;
    const char* body;
    std::optional<std::string> version;
  } cases[] = {
      {"VERSION: 7\n  DESIGN SYSTEM rules \n", "DESIGN SYSTEM rules", "7"},
      {"\n VERSION:2026-07-16.1\r\nbody", "body", "2026-07-16.1"},
      {"DESIGN SYSTEM without a version", "DESIGN SYSTEM without a version", std::nullopt},
      {"version: 7\nDESIGN SYSTEM", "version: 7\nDESIGN SYSTEM", std::nullopt},
      {"VERSION: 7", "VERSION: 7", std::nullopt},
      {"VERSION:\n", "VERSION:", std::nullopt},
      {"VERSION:\nbody", "body", ""},
  };
  for (const auto& c : cases) {
    auto core = publish::parse_prompt_core(c.text);
    EXPECT_EQ(core.body, c.body) << c.text;
    EXPECT_EQ(core.version, c.version) << c.text;
  }
}

TEST(PromptCoreCache, NeverFetchedFallsBackToTheBuiltInCoreAndTriesEveryTime) {
  publish::PromptCoreCache cache;
  FakeSource fake;
  for (int build = 0; build < 3; ++build) {
    auto core = publish::prompt_core(cache, fake.source());
    EXPECT_TRUE(core.body.starts_with("YOUR USER"));
    EXPECT_EQ(core.version, "2026-07-16.1");
    fake.now += 1s;
  }
  EXPECT_EQ(fake.fetches, 3);
  // The built-in core must not be stored: as a fresh entry it would hold back the next fetches for
  // 600 s.
  EXPECT_FALSE(cache.get());
}

TEST(PromptCoreCache, FreshEntryIsUsedWithoutFetchingFor600Seconds) {
  publish::PromptCoreCache cache;
  FakeSource fake;
  fake.next_fetch = kDesign;
  auto first = publish::prompt_core(cache, fake.source());
  EXPECT_EQ(first.body, "DESIGN SYSTEM\nfetched rules {LIBS}/x.js");
  EXPECT_EQ(first.version, "7");

  fake.next_fetch = "VERSION: 8\nDESIGN SYSTEM newer";
  // The entry is now 599.999 s old, 1 ms short of stale, so version 8 is not asked for yet.
  fake.now += 599s + 999ms;
  EXPECT_EQ(publish::prompt_core(cache, fake.source()).version, "7");
  EXPECT_EQ(fake.fetches, 1);

  fake.now += 1ms;  // 600 s after the fetch: stale
  EXPECT_EQ(publish::prompt_core(cache, fake.source()).version, "8");
  EXPECT_EQ(fake.fetches, 2);
  EXPECT_EQ(cache.get()->fetched_at, fake.now);  // the new fetch restarts the 600 s
}

TEST(PromptCoreCache, StaleEntryWithAFailingFetchIsKeptAndRetriedOnEveryBuild) {
  publish::PromptCoreCache cache;
  FakeSource fake;
  fake.next_fetch = kDesign;
  publish::prompt_core(cache, fake.source());
  auto stored_at = cache.get()->fetched_at;

  fake.next_fetch.reset();
  // Exactly the 600 s at which an entry turns stale.
  fake.now += 10min;
  for (int build = 0; build < 3; ++build) {
    auto core = publish::prompt_core(cache, fake.source());
    EXPECT_EQ(core.version, "7");
    EXPECT_EQ(core.body, "DESIGN SYSTEM\nfetched rules {LIBS}/x.js");
  }
  // One fetch filled the cache and each of the three builds tried again: 1 + 3 = 4.
  EXPECT_EQ(fake.fetches, 4);
  // A failed fetch must leave the time alone, or the old entry would pass as fresh and the retries
  // would stop for 600 s.
  EXPECT_EQ(cache.get()->fetched_at, stored_at);
}

TEST(FetchPromptCore, AcceptsOnlyUsableTextFromASuccessfulRun) {
  // The accepted texts are valid UTF-8 and contain DESIGN SYSTEM in capitals; a version line is
  // neither needed nor enough.
  struct Case {
    std::string body;
    bool accepted;
  } cases[] = {
      {kDesign, true},
      {"DESIGN SYSTEM but no version line", true},
      {"VERSION: 7", false},
      {"   \n\t ", false},
      {"", false},
      {"a design system in small letters", false},
      {std::string("DESIGN SYSTEM \xff\xfe"), false},
  };
  for (const auto& c : cases) {
    // A new service for each case lets the count of requests start at zero.
    test_support::FakeChatService service;
    service.answer({.content_type = "text/plain", .pieces = {c.body}});
    auto fetched = publish::fetch_prompt_core(service.base_url() + "/_config/make-prompt-core.txt");
    EXPECT_EQ(fetched.has_value(), c.accepted) << c.body;
    // The text comes back as served, version line and last line feed included; splitting it is
    // left to parse_prompt_core().
    if (c.accepted) EXPECT_EQ(*fetched, c.body);
    // Has to stop the test on failure, as the next line reads the first request. The count also
    // shows that a refused text is not asked for again.
    ASSERT_EQ(service.requests().size(), 1u);
    EXPECT_EQ(service.requests()[0].target, "/_config/make-prompt-core.txt");
  }
}

TEST(FetchPromptCore, FailsWhenNothingListens) {
  int port;
  {
    // Lives only to the end of this block, which leaves a port number that was just in use and has
    // no listener now.
    test_support::FakeChatService gone;
    port = gone.port();
  }
  EXPECT_FALSE(publish::fetch_prompt_core("http://127.0.0.1:" + std::to_string(port) + "/core"));
}

TEST(LibrariesAddress, DropsTrailingSlashesAndFallsBackOnEmpty) {
  // The variable belongs to the whole process and is read anew at each call, so the changes below
  // take effect at once.
  setenv("SORVANEL_PUBLISH_BASE_URL", "http://libs.test//", 1);
  EXPECT_EQ(publish::libraries_address(), "http://libs.test/_lib");
  setenv("SORVANEL_PUBLISH_BASE_URL", "http://libs.test", 1);
  EXPECT_EQ(publish::libraries_address(), "http://libs.test/_lib");
  // An empty value must give the same address as no value, which is compared after unsetenv. That
  // call also keeps the setting from reaching later tests.
  setenv("SORVANEL_PUBLISH_BASE_URL", "", 1);
  std::string fallback = publish::libraries_address();
  unsetenv("SORVANEL_PUBLISH_BASE_URL");
  EXPECT_EQ(fallback, publish::libraries_address());
  EXPECT_TRUE(fallback.ends_with("/_lib"));
  EXPECT_FALSE(fallback.ends_with("//_lib"));
}

TEST(SystemPrompt, BuiltInPromptHasHeadCoreAndAssetsWithTheLibrariesFilledIn) {
  // Parsing takes the version line off, which is why VERSION: must not turn up in the prompt
  // below.
  auto core = publish::parse_prompt_core(publish::PROMPT_CORE_BUILTIN);
  std::string prompt = publish::assemble_system_prompt(core.body, "http://libs.test/_lib");
  EXPECT_TRUE(prompt.starts_with(
      "You are Sorvanel - a calm, tasteful design partner that builds one self-contained web page for a designer."));
  EXPECT_NE(prompt.find("for the allowed assets listed below.\n\nYOUR USER\n"), std::string::npos);
  EXPECT_EQ(prompt.find("VERSION:"), std::string::npos);
  EXPECT_EQ(prompt.find("{LIBS}"), std::string::npos);
  EXPECT_NE(prompt.find("url('http://libs.test/_lib/inter.woff2')"), std::string::npos);
  EXPECT_NE(prompt.find("<script src=\"http://libs.test/_lib/sv-preact.js\"></script>"), std::string::npos);
  EXPECT_TRUE(prompt.ends_with("after checking that it exists."));
  EXPECT_NE(prompt.find("\n\nALLOWED EXTERNAL ASSETS\n"), std::string::npos);
}

TEST(SystemPrompt, BuiltInTextsCarryTheirExactPieces) {
  const std::string_view assets = publish::PROMPT_ASSETS;
  for (auto piece : {"ALLOWED EXTERNAL ASSETS", "{LIBS}/inter.woff2", "{LIBS}/fraunces.woff2",
                     "{LIBS}/chart.umd.min.js", "{LIBS}/lucide.min.js", "{LIBS}/three.min.js", "{LIBS}/sv-preact.js",
                     "data-lucide", "lucide.createIcons()", "CAPABILITIES", "CANVAS SIZING", "SENSORS",
                     "localStorage", "sessionStorage", "ResizeObserver", "DeviceOrientationEvent.requestPermission()"}) {
    EXPECT_NE(assets.find(piece), std::string_view::npos) << piece;
  }
  const std::string_view core = publish::PROMPT_CORE_BUILTIN;
  EXPECT_TRUE(core.starts_with("VERSION: 2026-07-16.1\n\n"));
  for (auto piece : {"YOUR USER", "DESIGN SYSTEM", "#F3EFE6", "#EFEEE8", "#1A1A1A", "#5C584F", "#B7B1A4", "#0048C0",
                     "#D81818", "#E8C018", "#242424", "#7C9BFF", "AESTHETIC PRINCIPLES", "WRITING & VOICE", "IMAGERY",
                     "data-sv-image", "data-sv-ratio", "\"1:1\"", "\"16:9\"", "\"4:5\"", "\"3:2\""}) {
    EXPECT_NE(core.find(piece), std::string_view::npos) << piece;
  }
  size_t first = core.find("{LIBS}");
  EXPECT_NE(first, std::string_view::npos);
  // Exactly one {LIBS} is expected in the core. Had the first search found nothing, first + 1
  // would wrap to 0, but the check above has failed by then.
  EXPECT_EQ(core.find("{LIBS}", first + 1), std::string_view::npos);
}

TEST(UserMessages, NewPageAndEditTemplates) {
  // The user's text goes in untrimmed, with the blanks on both sides.
  EXPECT_EQ(publish::new_page_message("  a bakery "), "Build this as a single self-contained web page:\n  a bakery ");
  std::string edit = publish::edit_message("<p>x</p>\n", "bigger");
  // Three line feeds follow the page: its own last one and two from the template.
  EXPECT_TRUE(edit.starts_with("Here is the current index.html:\n\n<p>x</p>\n\n\nThe designer wants this change:\nbigger\n\n"
                               "Reply with ONE short, warm sentence, then ONE OR MORE edit blocks in EXACTLY this format "
                               "and nothing else:\n<<<<<<< SEARCH\n(a few exact, consecutive lines copied verbatim from "
                               "the current index.html)\n=======\n(the replacement lines)\n>>>>>>> REPLACE\nThe SEARCH"));
  EXPECT_TRUE(edit.ends_with("current file \xE2\x80\x94 copy it character-for-character, including indentation. "
                             "Keep each block small and targeted. Do NOT output the whole file."));
}

}  // namespace
