#include "support/git.h"

#include "platform/process.h"

namespace test_support {

std::string git(const std::filesystem::path& dir, std::vector<std::string> args) {
  auto done = platform::run(platform::Command{.program = "git", .args = std::move(args), .cwd = dir});
  return done ? done->out : "";
}

int commit_count(const std::filesystem::path& dir) {
  auto done = platform::run(platform::Command{.program = "git", .args = {"rev-list", "--count", "HEAD"}, .cwd = dir});
  if (!done || !done->ok()) return 0;
  return std::stoi(done->out);
}

}  // namespace test_support
