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

// Writes a file, creating its folders.
void write_text(const std::filesystem::path& path, const std::string& text);

}  // namespace test_support
