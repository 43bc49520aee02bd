// Running the real git in a test's folders.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace test_support {

// Runs git in the folder and gives its standard output ("" when it fails to start).
std::string git(const std::filesystem::path& dir, std::vector<std::string> args);

// The number of commits reachable from HEAD (0 without a repository or commit).
int commit_count(const std::filesystem::path& dir);

// A git that fails one step, for as long as the value lives: a stand-in first on PATH that, when
// one of its arguments is `step` ("init", "add", "status", "commit", ...), writes `said` to
// standard error and exits with `status`, and otherwise runs the real git. With `step` empty,
// PATH holds no git at all, so git cannot even start.
class FailingGit {
 public:
  FailingGit(const std::string& step, const std::string& said, int status = 1);
  ~FailingGit();
  FailingGit(const FailingGit&) = delete;
  FailingGit& operator=(const FailingGit&) = delete;

 private:
  TempDir dir_{SHARED_TEMP};  // seen by confined programs too
  std::string old_path_;
};

}  // namespace test_support
