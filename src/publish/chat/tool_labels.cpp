/*
 * Builds the short label shown for a tool call. tool_label finds the tool in LABELS by its exact
 * name and picks the wording by whether the input has a string "filePath"; file_name cuts that
 * path to its last piece and fill_in puts it into the label. The engine's title counts only for
 * tools outside the table.
 */
#include "publish/chat/tool_labels.h"

#include <string_view>

namespace publish {
namespace {

// A tool's labels: with the file it works on ({file} stands for the file's name), and without.
struct Labels {
  std::string_view tool;
  std::string_view with_file;
  std::string_view without_file;
};

constexpr Labels LABELS[] = {
    {"read", "Reading {file}", "Reading a file"},
    {"edit", "Editing {file}", "Editing the page"},
    {"patch", "Editing {file}", "Editing the page"},
    {"write", "Creating {file}", "Creating a file"},
    {"bash", "Running a command", "Running a command"},
    {"glob", "Looking through the project", "Looking through the project"},
    {"grep", "Looking through the project", "Looking through the project"},
    {"list", "Looking through the project", "Looking through the project"},
    {"task", "Working on a subtask", "Working on a subtask"},
    {"webfetch", "Fetching from the web", "Fetching from the web"},
    {"todoread", "Planning the work", "Planning the work"},
    {"todowrite", "Planning the work", "Planning the work"},
};

// The last piece of a path split at "/" and "\" (possibly empty).
std::string_view file_name(std::string_view path) {
  // Either separator cuts, whichever comes last: "src\pages/index.html" gives "index.html". The
  // result is a view into the caller's path, which must outlive it.
  size_t cut = path.find_last_of("/\\");
  return cut == std::string_view::npos ? path : path.substr(cut + 1);
}

std::string fill_in(std::string_view label, std::string_view file) {
  std::string text(label);
  // 6 is the length of "{file}". A label without that mark, such as "Running a command", comes
  // back unchanged.
  if (size_t at = text.find("{file}"); at != std::string::npos) text.replace(at, 6, file);
  return text;
}

}  // namespace

std::string tool_label(const std::string& tool, const nlohmann::json& input, const std::optional<std::string>& title) {
  const nlohmann::json* file_path = nullptr;
  if (input.is_object()) {
    auto found = input.find("filePath");
    if (found != input.end() && found->is_string()) file_path = &*found;
  }
  for (const auto& labels : LABELS) {
    if (labels.tool != tool) continue;
    if (!file_path) return std::string(labels.without_file);
    return fill_in(labels.with_file, file_name(file_path->get_ref<const std::string&>()));
  }
  if (title && !title->empty()) return *title;
  return "Working";
}

}  // namespace publish
