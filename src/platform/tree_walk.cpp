/*
 * Walks a folder tree depth first through held descriptors and hands what it finds to a visitor.
 * The overload that takes a root path opens it, makes the start relative and calls the other,
 * which opens the start beneath the root and sets a Walk going. There, listing a folder and
 * handling an entry call each other for each level down, sharing the record of open folders and of
 * those entered through links.
 */
#include "platform/tree_walk.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <set>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace platform {
namespace {

std::unexpected<WalkError> failure(const fs::path& path, int error) {
  return std::unexpected(WalkError{path, std::strerror(error)});
}

class Walk {
 public:
  Walk(const HeldFolder& root, const TreeVisitor& visitor) : root_(root), visitor_(visitor) {}

  // Whether what a link led to may be taken: the kernel kept it inside the root, and it lies
  // outside the root's history. Both paths are read now, since the root may have been renamed.
  bool outside_history(int fd) const {
    std::string root = root_.real();
    std::string real = real_path_of(fd);
    // An unreadable path comes back empty and counts as not allowed.
    return !real.empty() && !root.empty() && real_path_within(root, real) && !has_component(below(root, real), ".git");
  }

  std::expected<void, WalkError> folder(const HeldFolder& dir, const fs::path& from_root, const fs::path& relative) {
    // A second descriptor, because the held one may be O_PATH, which cannot be listed, and because
    // closedir closes the one it was given.
    int fd = ::openat(dir.fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return failure(from_root, errno);
    std::unique_ptr<DIR, int (*)(DIR*)> listing(::fdopendir(fd), ::closedir);
    if (!listing) {
      int error = errno;
      ::close(fd);
      return failure(from_root, error);
    }
    chain_.push_back(dir.id());
    // readdir returns null both at the end and on failure; only errno tells them apart, so it is
    // cleared again after each entry's work.
    errno = 0;
    while (const dirent* entry = ::readdir(listing.get())) {
      std::string_view name = entry->d_name;
      if (name == "." || name == "..") continue;
      auto taken = this->entry(dir, entry->d_name, from_root / name, relative / name);
      if (!taken) return taken;
      errno = 0;
    }
    if (errno != 0) return failure(from_root, errno);
    chain_.pop_back();
    return {};
  }

 private:
  std::expected<void, WalkError> entry(const HeldFolder& dir, const char* name, const fs::path& from_root,
                                       const fs::path& relative) {
    // The entry itself, a link included, held so that what is looked at is what is taken.
    int fd = ::openat(dir.fd(), name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
    struct stat info {};
    if (fd < 0) return {};  // gone since the listing
    // If fstat fails, `info` stays zero, matches neither kind below, and the entry is passed over.
    bool through_link = ::fstat(fd, &info) == 0 && S_ISLNK(info.st_mode);
    if (through_link) {
      ::close(fd);
      // Reopened by its path from the root, not from `dir`, so that the root is the limit for
      // where the link may lead.
      fd = root_.open_beneath(from_root, O_PATH);
      if (fd < 0) return {};  // broken, looping, or leading out of the root
      if (::fstat(fd, &info) != 0 || !outside_history(fd)) {
        ::close(fd);
        return {};
      }
    }
    if (S_ISDIR(info.st_mode)) {
      auto held = HeldFolder::adopt(fd);
      if (!held) return {};
      // With a link a/loop to a, the id of a is already in the chain, so it is skipped. Folders
      // met directly are not recorded: given links x and y to a folder d, d is walked under its
      // own name and under the first link only.
      if (through_link && (std::ranges::find(chain_, held->id()) != chain_.end() ||
                           !entered_through_links_.insert(held->id()).second)) {
        return {};
      }
      auto enter = visitor_.enter_folder(relative);
      if (!enter) return std::unexpected(enter.error());
      return *enter ? folder(*held, from_root, relative) : std::expected<void, WalkError>{};
    }
    if (S_ISREG(info.st_mode)) {
      auto found = FoundFile::hold(fd);
      return found ? visitor_.take_file(relative, *found) : std::expected<void, WalkError>{};
    }
    ::close(fd);
    return {};
  }

  const HeldFolder& root_;
  const TreeVisitor& visitor_;
  std::vector<FileId> chain_;  // the folders being walked, outermost first
  // Kept for the whole walk, while the chain shrinks as folders are finished.
  std::set<FileId> entered_through_links_;
};

}  // namespace

std::expected<void, WalkError> walk_inside(const HeldFolder& root, const fs::path& start, const TreeVisitor& visitor) {
  auto first = HeldFolder::adopt(root.open_beneath(start, O_PATH | O_DIRECTORY));
  if (!first) {
    if (first.error() == EXDEV) return std::unexpected(WalkError{start, "leads out of its folder"});
    return failure(start, first.error());
  }
  Walk walk(root, visitor);
  // An empty start is the root itself and needs no test.
  if (!start.empty() && !walk.outside_history(first->fd())) return std::unexpected(WalkError{start, "leads out of its folder"});
  return walk.folder(*first, start, {});
}

std::expected<void, WalkError> walk_inside(const fs::path& root, const fs::path& start, const TreeVisitor& visitor) {
  auto held = HeldFolder::at(root);
  if (!held) return failure(root, held.error());
  // Compared by name only: for root /a/b, /a/b/c/../d gives "d", while /a/x gives "../x" and is
  // refused.
  fs::path relative = start.lexically_normal().lexically_relative(root.lexically_normal());
  if (relative.empty() || *relative.begin() == "..") return std::unexpected(WalkError{start, "leads out of " + root.string()});
  if (relative == ".") relative.clear();
  auto walked = walk_inside(*held, relative, visitor);
  if (!walked) {
    const fs::path& below_root = walked.error().path;
    // Joining an empty path would add a trailing slash to the root.
    return std::unexpected(WalkError{below_root.empty() ? root : root / below_root, walked.error().reason});
  }
  return {};
}

}  // namespace platform
