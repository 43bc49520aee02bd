#include "platform/tree_walk.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>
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
  Walk(std::string root, const TreeVisitor& visitor) : root_(std::move(root)), visitor_(visitor) {}

  // Whether a link's target may be taken: inside the root, outside its history.
  bool leads_inside(const FoundFile& found) const {
    return real_path_within(root_, found.real()) && !has_component(below(root_, found.real()), ".git");
  }

  std::expected<void, WalkError> folder(const FoundFile& dir, const fs::path& path, const fs::path& relative) {
    int fd = dir.open_for_reading();
    if (fd < 0) return failure(path, errno);
    std::unique_ptr<DIR, int (*)(DIR*)> listing(::fdopendir(fd), ::closedir);
    if (!listing) {
      int error = errno;
      ::close(fd);
      return failure(path, error);
    }
    chain_.push_back(dir.real());
    errno = 0;
    while (const dirent* entry = ::readdir(listing.get())) {
      std::string_view name = entry->d_name;
      if (name == "." || name == "..") continue;
      // Gone since the listing, or a broken or looping link: passed over.
      if (auto found = dir.child(entry->d_name)) {
        std::string in_place = (dir.real() == "/" ? "" : dir.real()) + "/" + std::string(name);
        auto taken = this->entry(*found, found->real() != in_place, path / name, relative / name);
        if (!taken) return taken;
      }
      errno = 0;
    }
    if (errno != 0) return failure(path, errno);
    chain_.pop_back();
    return {};
  }

 private:
  std::expected<void, WalkError> entry(const FoundFile& found, bool through_link, const fs::path& path,
                                       const fs::path& relative) {
    if (through_link && !leads_inside(found)) return {};
    if (found.is_folder()) {
      if (through_link && (std::ranges::find(chain_, found.real()) != chain_.end() ||
                           !entered_through_links_.insert(found.real()).second)) {
        return {};
      }
      auto enter = visitor_.enter_folder(relative);
      if (!enter) return std::unexpected(enter.error());
      return *enter ? folder(found, path, relative) : std::expected<void, WalkError>{};
    }
    if (found.is_regular()) return visitor_.take_file(relative, found);
    return {};
  }

  std::string root_;
  const TreeVisitor& visitor_;
  std::vector<std::string> chain_;  // real paths of the folders being walked, outermost first
  std::set<std::string> entered_through_links_;
};

}  // namespace

std::expected<void, WalkError> walk_inside(const fs::path& root, const fs::path& start, const TreeVisitor& visitor) {
  auto real_root = FoundFile::at(root);
  if (!real_root) return failure(root, real_root.error());
  auto first = FoundFile::at(start);
  if (!first) return failure(start, first.error());
  if (!first->is_folder()) return failure(start, ENOTDIR);
  Walk walk(real_root->real(), visitor);
  if (!walk.leads_inside(*first)) return std::unexpected(WalkError{start, "leads out of " + root.string()});
  return walk.folder(*first, start, {});
}

}  // namespace platform
