// Path utilities for the pages: parts of a path, joining and resolving, and the user's known
// folders by name.
#include <filesystem>

#include "platform/bridge_commands.h"
#include "platform/known_dirs.h"

namespace platform::bridge {
namespace {

namespace fs = std::filesystem;

std::expected<std::vector<std::string>, std::string> path_list(const Json& args) {
  auto found = args.find("paths");
  if (found == args.end() || !found->is_array()) return std::unexpected("paths must be a list of texts");
  std::vector<std::string> paths;
  for (const Json& each : *found) {
    if (!each.is_string()) return std::unexpected("paths must be a list of texts");
    paths.push_back(each.get<std::string>());
  }
  return paths;
}

// The parts one after the other, separated by "/" whatever they hold, then tidied
// ("a", "/b/", "../c" -> "a/c").
Result join(const Call& call) {
  auto paths = path_list(call.args);
  if (!paths) return std::unexpected(paths.error());
  std::string joined;
  for (const std::string& part : *paths) {
    if (part.empty()) continue;
    if (!joined.empty()) joined += '/';
    joined += part;
  }
  if (joined.empty()) return ".";
  std::string tidy = fs::path(joined).lexically_normal().string();
  if (tidy.size() > 1 && tidy.ends_with('/')) tidy.pop_back();
  return tidy;
}

// An absolute path: the parts taken from the working folder on, a later absolute part starting
// afresh, then tidied.
Result resolve(const Call& call) {
  auto paths = path_list(call.args);
  if (!paths) return std::unexpected(paths.error());
  std::error_code ec;
  fs::path resolved = fs::current_path(ec);
  if (ec) return std::unexpected("the working folder is gone: " + ec.message());
  for (const std::string& part : *paths) {
    if (!part.empty()) resolved /= part;
  }
  std::string tidy = resolved.lexically_normal().string();
  if (tidy.size() > 1 && tidy.ends_with('/')) tidy.pop_back();
  return tidy;
}

Result resolve_directory(const Call& call) {
  auto dir = known_directory(text_arg(call.args, "directory"), call.context.config.identifier);
  if (!dir) return std::unexpected(dir.error());
  std::string below = text_arg(call.args, "path");
  if (fs::path(below).is_absolute()) return std::unexpected("path " + below + " is not relative to the folder");
  return (below.empty() ? *dir : (*dir / below).lexically_normal()).string();
}

}  // namespace

void add_path_commands(Table& table) {
  auto add = [&](const char* command, std::function<Result(const Call&)> answer) {
    table.emplace(command, at_once(std::move(answer)));
  };
  auto path = [](const Call& c) { return fs::path(text_arg(c.args, "path")); };
  add("path:basename", [path](const Call& c) -> Result { return path(c).filename().string(); });
  add("path:dirname", [path](const Call& c) -> Result { return path(c).parent_path().string(); });
  add("path:extname", [path](const Call& c) -> Result { return path(c).extension().string(); });
  add("path:is_absolute", [path](const Call& c) -> Result { return path(c).is_absolute(); });
  add("path:normalize", [path](const Call& c) -> Result { return path(c).lexically_normal().string(); });
  add("path:join", join);
  add("path:resolve", resolve);
  add("path:resolve_directory", resolve_directory);
}

}  // namespace platform::bridge
