/*
 * Runs git as a child process and, for tests of failing steps, puts a shell script in its place.
 * FailingGit points PATH at its own temporary folder and its destructor puts the old value back.
 * PATH belongs to the whole process, so nested instances must end in reverse order.
 */
#include "support/git.h"

#include <cstdlib>

#include "platform/process.h"
#include "support/command_spy.h"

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

FailingGit::FailingGit(const std::string& step, const std::string& said, int status) {
  const char* path = std::getenv("PATH");
  old_path_ = path ? path : "";
  if (step.empty()) {
    setenv("PATH", dir_.path().c_str(), 1);
    return;
  }
  write_text(dir_ / "said.txt", said);
  // program_path runs while PATH is still the old one, so the script ends in the real git and not
  // in itself. Arguments are compared whole and at any position.
  write_text(dir_ / "git", "#!/bin/sh\nfor arg in \"$@\"; do\n  if [ \"$arg\" = '" + step + "' ]; then\n    cat '" +
                               (dir_ / "said.txt").string() + "' >&2\n    exit " + std::to_string(status) +
                               "\n  fi\ndone\nexec '" + program_path("git") + "' \"$@\"\n");
  std::filesystem::permissions(dir_ / "git", std::filesystem::perms::owner_all);
  setenv("PATH", (dir_.path().string() + ":" + old_path_).c_str(), 1);
}

FailingGit::~FailingGit() { setenv("PATH", old_path_.c_str(), 1); }

}  // namespace test_support
