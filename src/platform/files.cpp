/*
 * Reads, writes, copies and swaps files and folders, and decides whether one path lies inside
 * another. Failures come back as text, except that write_all returns false and make_dirs drops
 * them. write_file_atomic only gets hold of the parent folder and leaves the writing to
 * write_file_atomic_in. is_inside compares what resolve makes of both paths, so its answer
 * reflects the links as they are at that moment.
 */
#include "platform/files.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace platform {

std::expected<std::string, std::string> read_file(const fs::path& path) {
  std::error_code ec;
  // On Linux a folder can be opened as a stream and fails only when read, so it is turned away
  // first with a clear message.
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
    // Interrupted before any byte was written, so the same range is tried again.
    if (n < 0 && errno == EINTR) continue;
    // A write of 0 bytes counts as a failure too; going on could loop forever.
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

std::expected<void, std::string> write_file_atomic(const fs::path& path, std::string_view bytes,
                                                   std::optional<mode_t> mode) {
  // A bare name such as "notes.txt" has an empty parent, which stands for the working folder.
  fs::path parent = path.parent_path().empty() ? fs::path(".") : path.parent_path();
  auto folder = HeldFolder::at(parent);
  if (!folder) return std::unexpected("cannot write " + path.string() + ": " + std::strerror(folder.error()));
  return write_file_atomic_in(*folder, path.filename().native(), bytes, mode, path.native());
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

std::expected<void, std::string> copy_regular_file(const FoundFile& from, const HeldFolder& folder,
                                                   std::string_view name) {
  int in = from.open_for_reading();
  if (in < 0) return std::unexpected(std::string(std::strerror(errno)));
  int out = create_file_in(folder, name, from.permissions() & 0777);
  bool copied = out >= 0;
  while (copied) {
    // With no offset given, each call moves both file positions on, so the next one continues
    // where this one stopped; 0 means the end of the source.
    ssize_t n = ::sendfile(out, in, nullptr, 1 << 20);
    if (n == 0) break;
    copied = n > 0 || errno == EINTR;
  }
  // Saved before the closes below, which may overwrite errno.
  int error = errno;
  // Some file systems report a failed write only on close, so its result counts, but it never
  // replaces an earlier error.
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
  // When the lookup fails, the path is tidied as text only, with no links followed.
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
    // A path that ends before the root does is outside: "/a" is not inside "/a/b".
    if (p == resolved.end() || *r != *p) return false;
  }
  return true;
}

}  // namespace platform
