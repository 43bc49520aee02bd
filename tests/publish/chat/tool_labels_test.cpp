#include "publish/chat/tool_labels.h"

#include <gtest/gtest.h>

namespace {

using nlohmann::json;

struct LabelCase {
  std::string tool;
  json input;
  std::optional<std::string> title;
  std::string label;
};

TEST(ToolLabel, NamesEachToolInPlainWords) {
  const std::vector<LabelCase> cases = {
      {"read", {{"filePath", "/data/projects/shop/src/App.jsx"}}, std::nullopt, "Reading App.jsx"},
      {"read", {{"filePath", "C:\\shop\\src\\main.css"}}, std::nullopt, "Reading main.css"},
      {"read", {{"filePath", "notes.md"}}, std::nullopt, "Reading notes.md"},
      {"read", {{"filePath", "src/"}}, std::nullopt, "Reading "},
      {"read", {{"filePath", 42}}, std::nullopt, "Reading a file"},
      {"read", nullptr, "Read it", "Reading a file"},
      {"edit", {{"filePath", "a/b/index.html"}}, std::nullopt, "Editing index.html"},
      {"patch", {{"filePath", "a\\style.css"}}, std::nullopt, "Editing style.css"},
      {"edit", json::object(), std::nullopt, "Editing the page"},
      {"patch", json::array(), std::nullopt, "Editing the page"},
      {"write", {{"filePath", "/p/new.js"}}, std::nullopt, "Creating new.js"},
      {"write", {{"content", "x"}}, std::nullopt, "Creating a file"},
      {"bash", {{"filePath", "/p/x"}, {"command", "ls"}}, "ls", "Running a command"},
      {"glob", nullptr, std::nullopt, "Looking through the project"},
      {"grep", nullptr, std::nullopt, "Looking through the project"},
      {"list", {{"filePath", "/p"}}, std::nullopt, "Looking through the project"},
      {"task", nullptr, std::nullopt, "Working on a subtask"},
      {"webfetch", nullptr, std::nullopt, "Fetching from the web"},
      {"todoread", nullptr, std::nullopt, "Planning the work"},
      {"todowrite", nullptr, std::nullopt, "Planning the work"},
      {"lsp", {{"filePath", "/p/a.ts"}}, "Checking types", "Checking types"},
      {"lsp", nullptr, "", "Working"},
      {"lsp", nullptr, std::nullopt, "Working"},
      {"Read", {{"filePath", "/p/a.ts"}}, std::nullopt, "Working"},
      {"", nullptr, std::nullopt, "Working"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(publish::tool_label(c.tool, c.input, c.title), c.label) << c.tool << " " << c.input.dump();
  }
}

}  // namespace
