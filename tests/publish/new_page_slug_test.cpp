// The project a new page goes into is the slug of its first four words. The interface works
// it out as well, before it sends a request, to warn when that project exists; both follow the
// cases of one shared table (the interface's side is checked in tests/shell/shell_ui.mjs).
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/files.h"
#include "publish/builder/white_space.h"
#include "publish/projects.h"

namespace {

TEST(NewPageSlug, FirstFourWordsGiveTheSlugsOfTheSharedTable) {
  auto text = platform::read_file(std::filesystem::path(SORVANEL_TEST_DIR) / "shell/new_page_slugs.json");
  ASSERT_TRUE(text) << text.error();
  auto table = nlohmann::json::parse(*text);
  ASSERT_GE(table["cases"].size(), 10u);
  for (const auto& row : table["cases"]) {
    std::string request = row[0].get<std::string>();
    EXPECT_EQ(publish::slugify(publish::white_space::first_words(request, 4)), row[1].get<std::string>()) << request;
  }
}

}  // namespace
