#include "platform/files.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <random>
#include <sstream>
#include <sys/sendfile.h>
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

namespace {

// A new file beside `path` with a name no other file has, created with O_EXCL so nothing else
// is opened by mistake. Its bits come from `creation_mode` less the process's file-creation mask,
// which the kernel applies: the mask itself is never read or changed.
int create_temporary(const fs::path& path, mode_t creation_mode, std::string& name) {
  fs::path folder = path.parent_path().empty() ? fs::path(".") : path.parent_path();
  static constexpr char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  thread_local std::mt19937_64 random{std::random_device{}()};
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string suffix(8, ' ');
    for (char& c : suffix) c = letters[random() % (sizeof letters - 1)];
    name = (folder / ("." + path.filename().string() + ".tmp-" + suffix)).string();
    int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, creation_mode);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  errno = EEXIST;
  return -1;
}

}  // namespace

std::expected<void, std::string> write_file_atomic(const fs::path& path, std::string_view bytes,
                                                   std::optional<mode_t> mode) {
  std::string temporary;
  int fd = create_temporary(path, mode.value_or(0666), temporary);
  if (fd < 0) return std::unexpected("cannot write " + path.string() + ": " + std::strerror(errno));
  auto fail = [&](const char* what) -> std::expected<void, std::string> {
    std::string message = "cannot " + std::string(what) + " " + path.string() + ": " + std::strerror(errno);
    if (fd >= 0) ::close(fd);
    ::unlink(temporary.c_str());
    return std::unexpected(message);
  };

  // An explicit mode is exactly that mode, whatever the mask took away at creation.
  if (mode && ::fchmod(fd, *mode) != 0) return fail("set the mode of");
  if (!write_all(fd, bytes)) return fail("write");
  if (::fsync(fd) != 0) return fail("flush");
  int closed = ::close(fd);
  fd = -1;
  if (closed != 0) return fail("write");
  if (::rename(temporary.c_str(), path.c_str()) != 0) return fail("replace");
  return {};
}

std::expected<void, std::string> swap_in_folder(const std::filesystem::path& staged,
                                                const std::filesystem::path& target) {
  // With an old folder the two trade places atomically; without one a plain rename puts the
  // new one there (and fails, rather than mixing, if another writer got there first).
  if (::renameat2(AT_FDCWD, staged.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE) != 0) {
    if (errno != ENOENT || ::rename(staged.c_str(), target.c_str()) != 0) return std::unexpected(std::string(std::strerror(errno)));
    return {};
  }
  std::error_code ec;
  std::filesystem::remove_all(staged, ec);  // now the old folder; a leftover harms nobody
  return {};
}

std::expected<void, std::string> copy_regular_file(const FoundFile& from, const fs::path& to) {
  int in = from.open_for_reading();
  if (in < 0) return std::unexpected(std::string(std::strerror(errno)));
  mode_t mode = from.permissions() & 0777;
  int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode);
  bool copied = out >= 0 && ::fchmod(out, mode) == 0;
  while (copied) {
    ssize_t n = ::sendfile(out, in, nullptr, 1 << 20);
    if (n == 0) break;
    copied = n > 0 || errno == EINTR;
  }
  int error = errno;
  if (out >= 0 && ::close(out) != 0 && copied) {
    copied = false;
    error = errno;
  }
  ::close(in);
  if (!copied) return std::unexpected(std::string(std::strerror(error)));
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
