#include "platform/files.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace platform {

std::expected<std::string, std::string> read_file(const fs::path& path) {
  std::error_code ec;
  if (fs::is_directory(path, ec)) return std::unexpected(path.string() + " is a folder");
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected("cannot read " + path.string() + ": " + std::strerror(errno));
  std::ostringstream bytes;
  bytes << in.rdbuf();
  if (in.bad()) return std::unexpected("cannot read " + path.string());
  return std::move(bytes).str();
}

bool write_all(int fd, std::string_view bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

std::expected<void, std::string> write_file_atomic(const fs::path& path, std::string_view bytes,
                                                   std::optional<mode_t> mode) {
  fs::path folder = path.parent_path().empty() ? fs::path(".") : path.parent_path();
  std::string pattern = (folder / ("." + path.filename().string() + ".tmp-XXXXXX")).string();
  int fd = mkostemp(pattern.data(), O_CLOEXEC);  // created 0600
  if (fd < 0) return std::unexpected("cannot write " + path.string() + ": " + std::strerror(errno));
  auto fail = [&](const char* what) -> std::expected<void, std::string> {
    std::string message = "cannot " + std::string(what) + " " + path.string() + ": " + std::strerror(errno);
    ::close(fd);
    ::unlink(pattern.c_str());
    return std::unexpected(message);
  };

  mode_t bits = 0600;
  if (mode) {
    bits = *mode;
  } else {
    mode_t mask = ::umask(0);
    ::umask(mask);
    bits = 0666 & ~mask;
  }
  if (::fchmod(fd, bits) != 0) return fail("set the mode of");
  if (!write_all(fd, bytes)) return fail("write");
  if (::fsync(fd) != 0) return fail("flush");
  if (::close(fd) != 0) {
    fd = -1;
    ::unlink(pattern.c_str());
    return std::unexpected("cannot write " + path.string() + ": " + std::strerror(errno));
  }
  if (::rename(pattern.c_str(), path.c_str()) != 0) {
    std::string message = "cannot replace " + path.string() + ": " + std::strerror(errno);
    ::unlink(pattern.c_str());
    return std::unexpected(message);
  }
  return {};
}

void make_dirs(const fs::path& path) {
  std::error_code ignored;
  fs::create_directories(path, ignored);
}

fs::path resolve(const fs::path& path) {
  std::error_code ec;
  fs::path resolved = fs::weakly_canonical(path, ec);
  if (ec) return path.lexically_normal();
  return resolved;
}

bool is_inside(const fs::path& root, const fs::path& path) {
  fs::path resolved_root = resolve(root);
  fs::path resolved = resolve(path);
  auto r = resolved_root.begin();
  auto p = resolved.begin();
  for (; r != resolved_root.end(); ++r, ++p) {
    if (r->empty()) continue;  // a trailing separator of the root
    if (p == resolved.end() || *r != *p) return false;
  }
  return true;
}

}  // namespace platform
