// A folder under /tmp (or another base) that lives as long as the value.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

namespace test_support {

// The base for what a confined program must still reach (stand-ins first on PATH, a
// certificate it trusts, a remote it pushes to): the sandbox gives it a /tmp of its own.
inline const std::filesystem::path SHARED_TEMP = "/var/tmp";

class TempDir {
 public:
  explicit TempDir(const std::filesystem::path& base = std::filesystem::temp_directory_path()) {
    std::string pattern = (base / "sorvanel-test-XXXXXX").string();
    path_ = mkdtemp(pattern.data());
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& rest) const { return path_ / rest; }

 private:
  std::filesystem::path path_;
};

// A copy of a file of the checkout that every user can read and run, alone in a folder of its
// own under `base` that every user may enter: the checkout may lie where another user cannot
// reach (a home folder of mode 0700), and a confined program sees only some places.
class ReachableCopy {
 public:
  explicit ReachableCopy(const std::filesystem::path& file, const std::filesystem::path& base = SHARED_TEMP);
  ReachableCopy(const ReachableCopy&) = delete;
  ReachableCopy& operator=(const ReachableCopy&) = delete;
  const std::filesystem::path& path() const { return path_; }
  const std::filesystem::path& folder() const { return dir_.path(); }

 private:
  TempDir dir_;
  std::filesystem::path path_;
};

// Writes a file, creating its folders.
void write_text(const std::filesystem::path& path, const std::string& text);

}  // namespace test_support
