#include "publish/page_restore.h"

#include <cerrno>
#include <cstdio>
#include <sys/random.h>
#include <unistd.h>

#include "platform/files.h"
#include "publish/projects.h"

namespace fs = std::filesystem;

namespace publish {
namespace {

// A name no other restore uses at the same time.
std::string unique_name() {
  unsigned char bytes[8] = {};
  if (::getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) return "sorvanel-restore";
  std::string name = "sorvanel-restore-";
  char hex[3];
  for (unsigned char byte : bytes) {
    std::snprintf(hex, sizeof hex, "%02x", byte);
    name += hex;
  }
  return name;
}

// What a restore keeps aside inside the repository folder until it is decided: a second name
// of the current page and the index that stages the restored version.
class SetAside {
 public:
  explicit SetAside(const fs::path& git_folder)
      : page_(git_folder / (unique_name() + ".html")), index_(git_folder / (unique_name() + ".index")) {}
  ~SetAside() {
    std::error_code ec;
    for (const fs::path& path : {page_, index_, fs::path(index_.string() + ".lock")}) fs::remove(path, ec);
  }
  SetAside(const SetAside&) = delete;
  SetAside& operator=(const SetAside&) = delete;

  const fs::path& page() const { return page_; }
  const fs::path& index() const { return index_; }

 private:
  fs::path page_;
  fs::path index_;
};

// Gives the file a second name without following a link; false with errno set when it cannot.
bool second_name(const fs::path& file, const fs::path& name) { return ::link(file.c_str(), name.c_str()) == 0; }

bool real_folder(const fs::path& path) {
  std::error_code ec;
  return fs::symlink_status(path, ec).type() == fs::file_type::directory;
}

// True when the project's page is a file whose content the last commit does not hold (changed,
// staged or never committed). A page that was deleted holds nothing the history lacks. The
// status takes no lock and leaves the repository's index as it is.
std::expected<bool, std::string> page_edited(const fs::path& folder) {
  std::error_code ec;
  if (fs::symlink_status(folder / "index.html", ec).type() != fs::file_type::regular) return false;
  auto status = run_project_git(project_git(folder, {"--no-optional-locks", "status", "--porcelain", "--", "index.html"}));
  if (!status) return std::unexpected(status.error());
  if (!status->ok()) return std::unexpected(status->err);
  return !status->out.empty();
}

// Commits the folder as it is when its page holds an edit that was never committed, so that the
// restore that follows cannot lose it. Staging goes into a second name of the index, which takes
// the repository's own index's place only once the commit is made.
bool keep_page_edit(const fs::path& folder, std::string_view message) {
  auto edited = page_edited(folder);
  if (!edited || !*edited) return edited.has_value();
  fs::path git_folder = folder / ".git";
  SetAside aside(git_folder);
  if (!second_name(git_folder / "index", aside.index()) && errno != ENOENT) return false;
  auto committed = commit_checked(folder, message, aside.index());
  if (!committed) return false;
  if (*committed == CommitOutcome::committed) (void)::rename(aside.index().c_str(), (git_folder / "index").c_str());
  return true;
}

}  // namespace

bool restore_page(const fs::path& folder, const std::string& page, std::string_view message,
                  std::string_view kept_message) {
  fs::path git_folder = folder / ".git";
  if (!real_folder(git_folder) || !keep_page_edit(folder, kept_message)) return false;
  fs::path file = folder / "index.html";
  SetAside aside(git_folder);

  // Second names for the current page and index (a link stays a link) take no room on the disk,
  // and putting the page back is a rename, which needs none either. Git replaces an index by
  // renaming a new one over it, so staging into the second name leaves the repository's own
  // index as it is until the commit is made.
  bool had_page = second_name(file, aside.page());
  if (!had_page && errno != ENOENT) return false;
  if (!second_name(git_folder / "index", aside.index()) && errno != ENOENT) return false;
  if (!platform::write_file_atomic(file, page)) return false;

  auto committed = commit_checked(folder, message, aside.index());
  if (committed) {
    // The staged index matches the new commit; a failed rename only leaves the old one stale.
    if (*committed == CommitOutcome::committed) (void)::rename(aside.index().c_str(), (git_folder / "index").c_str());
    return true;
  }
  if (had_page) {
    (void)::rename(aside.page().c_str(), file.c_str());
  } else {
    std::error_code ec;
    fs::remove(file, ec);
  }
  return false;
}

}  // namespace publish
