// The loopback HTTPS stand-in of a GitLab server (tests/publish/fake_gitlab.py): OAuth with
// PKCE, the user lookup, project creation and git over HTTPS. Its self-signed certificate is
// trusted by the curl and git children of this process through their environment.
#pragma once

#include <filesystem>
#include <string>
#include <sys/types.h>

#include "support/temp_dir.h"

namespace test_support {

class FakeGitLab {
 public:
  // Starts the fake; on failure `host` stays empty and `error` says why.
  FakeGitLab();
  ~FakeGitLab();
  FakeGitLab(const FakeGitLab&) = delete;
  FakeGitLab& operator=(const FakeGitLab&) = delete;

  std::string host;   // "127.0.0.1:<port>"
  std::string error;
  std::filesystem::path repositories() const { return dir_ / "repositories"; }
  std::filesystem::path certificate() const { return dir_ / "cert.pem"; }
  // Every call the fake had, one line each.
  std::string log() const;

 private:
  TempDir dir_{SHARED_TEMP};  // seen by confined programs too
  pid_t pid_ = -1;
};

// The whole content of a file ("" when it cannot be read).
std::string read_text(const std::filesystem::path& path);

}  // namespace test_support
