#include "publish/package_scripts.h"

#include <nlohmann/json.hpp>

#include "platform/files.h"
#include "publish/state.h"
#include "sandbox/sandbox.h"

namespace fs = std::filesystem;

namespace publish {
namespace {

// Lock files in the order they are tried, with the manager each names; npm when none exists.
constexpr std::pair<const char*, const char*> LOCK_FILES[] = {
    {"bun.lockb", "bun"},
    {"pnpm-lock.yaml", "pnpm"},
    {"yarn.lock", "yarn"},
};

}  // namespace

bool has_script(const fs::path& project, std::string_view name) {
  auto text = platform::read_file(project / "package.json");
  if (!text) return false;
  auto manifest = nlohmann::json::parse(*text, nullptr, false);
  if (manifest.is_discarded() || !manifest.is_object()) return false;
  auto scripts = manifest.find("scripts");
  return scripts != manifest.end() && scripts->is_object() && scripts->contains(name);
}

std::string pkg_manager(const fs::path& project) {
  for (const auto& [lock_file, manager] : LOCK_FILES) {
    std::error_code ec;
    if (fs::exists(project / lock_file, ec)) return manager;
  }
  return "npm";
}

platform::Command package_command(const std::string& manager, std::vector<std::string> args,
                                  const fs::path& project) {
  platform::Command command = sandbox::lasting_command(manager, data_dir());
  command.args.insert(command.args.end(), args.begin(), args.end());
  command.cwd = project;
  // Pipes the program reads: no stream of the program's own reaches the confined program.
  command.out = platform::Stream::relay;
  command.err = platform::Stream::relay;
  return command;
}

void install_when_needed(const std::string& manager, const fs::path& project) {
  std::error_code ec;
  if (fs::exists(project / "node_modules", ec) || platform::unstartable(manager)) return;
  (void)platform::run(package_command(manager, {"install"}, project));
}

}  // namespace publish
