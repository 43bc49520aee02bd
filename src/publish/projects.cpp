#include "publish/projects.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <cerrno>
#include <sys/stat.h>

#include "platform/files.h"
#include "platform/process.h"
#include "platform/text.h"
#include "platform/tree_walk.h"
#include "platform/unicode.h"
#include "publish/response.h"
#include "publish/state.h"
#include "sandbox/sandbox.h"

namespace fs = std::filesystem;

namespace publish {
namespace {

constexpr size_t MESSAGE_LIMIT = 72;  // characters of a commit message that are kept

bool slug_char(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// The git command with `index_file` as its index, when one is given.
platform::Command staging_into(platform::Command command, const fs::path& index_file) {
  if (!index_file.empty()) command.env.emplace_back("GIT_INDEX_FILE", index_file.string());
  return command;
}

// A folder itself, not a link to one.
bool real_folder(const fs::path& path) {
  std::error_code ec;
  return fs::symlink_status(path, ec).type() == fs::file_type::directory;
}

// A single folder name: no separator, not "." or "..", not empty.
bool single_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

fs::path projects_root() { return data_dir() / "projects"; }

// Runs git in the folder, waiting for it; every outcome is ignored.
void git_quietly(const fs::path& dir, std::vector<std::string> args) {
  (void)platform::run(project_git(dir, std::move(args)));
}

// One git command of a commit, with the words that name it in an error.
struct GitStep {
  std::string_view doing;
  std::vector<std::string> args;
};

// The steps of a commit: create the repository when the folder has none, stage everything,
// commit with the message cut to 72 characters ("snapshot" when it is blank).
std::vector<GitStep> commit_steps(const fs::path& dir, std::string_view message) {
  std::vector<GitStep> steps;
  std::error_code ec;
  if (!fs::is_directory(dir / ".git", ec)) steps.push_back({"create the repository", {"init", "-q"}});
  steps.push_back({"stage the changes", {"add", "-A"}});
  std::string_view kept = platform::first_chars(message, MESSAGE_LIMIT);
  std::string text = platform::trim_white(kept).empty() ? std::string("snapshot") : std::string(kept);
  auto args = commit_identity_args();
  args.insert(args.end(), {"commit", "-q", "-m", text});
  steps.push_back({"commit", std::move(args)});
  return steps;
}

std::string trimmed(std::string_view text) {
  constexpr std::string_view blanks = " \t\n\r\f\v";
  auto first = text.find_first_not_of(blanks);
  if (first == std::string_view::npos) return "";
  return std::string(text.substr(first, text.find_last_not_of(blanks) - first + 1));
}

// Runs one step and gives its output; a git that cannot start or ends badly is an error.
std::expected<platform::Finished, std::string> checked_git(const fs::path& dir, const GitStep& step,
                                                           const fs::path& index_file) {
  auto done = run_project_git(staging_into(project_git(dir, step.args), index_file));
  if (!done) return std::unexpected(done.error());
  if (done->ok()) return done;
  std::string said = trimmed(platform::utf8_lossy(done->err));
  if (!said.empty()) return std::unexpected(said);
  std::string ending = done->signal != 0 ? "it was stopped by signal " + std::to_string(done->signal)
                                         : "it ended with status " + std::to_string(done->exit_code);
  return std::unexpected("git could not " + std::string(step.doing) + " (" + ending + ").");
}

bool skipped_when_copying(const fs::path& name) {
  static constexpr std::array<std::string_view, 5> names = {".git", ".env", ".env.local", ".DS_Store",
                                                            "node_modules"};
  return std::ranges::find(names, name.native()) != names.end();
}

}  // namespace

std::string slugify(std::string_view name) {
  std::string lower = platform::to_lower(name);
  std::string slug;
  bool after_dash = false;
  for (size_t at = 0; at < lower.size();) {
    char32_t c = platform::next_char(lower, at);
    if (c < 0x80 && slug_char(static_cast<char>(c))) {
      slug.push_back(static_cast<char>(c));
      after_dash = false;
    } else if (!after_dash) {
      slug.push_back('-');
      after_dash = true;
    }
  }
  auto first = slug.find_first_not_of('-');
  if (first == std::string::npos) return "site";
  return slug.substr(first, slug.find_last_not_of('-') - first + 1);
}

std::optional<fs::path> project_folder(std::string_view name) {
  if (!single_name(name)) return std::nullopt;
  fs::path folder = projects_root() / std::string(name);
  if (!real_folder(projects_root()) || !real_folder(folder)) return std::nullopt;
  return folder;
}

std::optional<fs::path> project_folder_at(const fs::path& dir) {
  fs::path normal = dir.lexically_normal();
  if (!normal.has_filename()) normal = normal.parent_path();  // a trailing separator
  if (!normal.is_absolute() || platform::resolve(normal.parent_path()) != platform::resolve(projects_root())) {
    return std::nullopt;
  }
  return project_folder(normal.filename().native());
}

std::optional<platform::HeldFolder> held_project_folder(std::string_view name) {
  auto projects = platform::hold_child_folder(data_dir(), "projects");
  if (!projects) return std::nullopt;
  auto folder = projects->child(name);
  if (!folder) return std::nullopt;
  return std::move(*folder);
}

std::optional<fs::path> made_project_folder(std::string_view name) {
  if (!single_name(name)) return std::nullopt;
  platform::make_dirs(projects_root() / std::string(name));
  return project_folder(name);
}

std::optional<std::string> made_free_project_folder(std::string_view name) {
  constexpr int kMostTries = 1000;
  platform::make_dirs(projects_root());
  if (!real_folder(projects_root())) return std::nullopt;
  for (int number = 1; number <= kMostTries; ++number) {
    std::string candidate = number == 1 ? std::string(name) : std::string(name) + "-" + std::to_string(number);
    if (!single_name(candidate)) return std::nullopt;
    // mkdir fails on any name that is taken, by a folder, a file or a link alike, so two
    // builds at once never get the same folder.
    if (::mkdir((projects_root() / candidate).c_str(), 0755) == 0) return candidate;
    if (errno != EEXIST) return std::nullopt;
  }
  return std::nullopt;
}

platform::Command project_git(const fs::path& dir, std::vector<std::string> args) {
  fs::path above = fs::absolute(dir).lexically_normal().parent_path();
  // Before the control server has a data folder (the commit on its own), the folder that holds
  // the project stands in for it.
  fs::path data = data_dir().empty() ? above : data_dir();
  platform::Command command = sandbox::command("git", data);
  // A project outside DATA's projects folder (the commit on its own) is shown to git by name.
  if (data_dir().empty()) sandbox::reveal(command, dir, sandbox::Access::read_write);
  command.args.insert(command.args.end(), std::make_move_iterator(args.begin()), std::make_move_iterator(args.end()));
  command.cwd = dir;
  command.env.emplace_back("GIT_CEILING_DIRECTORIES", above.string());
  return command;
}

std::expected<platform::Finished, std::string> run_project_git(const platform::Command& command) {
  if (auto why = platform::unstartable("git")) return std::unexpected("could not start git: " + *why);
  return platform::run(command);
}

std::vector<std::string> commit_identity_args() {
  return {"-c", "user.email=" + std::string(COMMIT_EMAIL), "-c", "user.name=Sorvanel"};
}

void commit_project(const fs::path& dir, std::string_view message) {
  // Each step runs whether or not the one before it worked.
  for (auto& step : commit_steps(dir, message)) git_quietly(dir, std::move(step.args));
}

std::expected<CommitOutcome, std::string> commit_checked(const fs::path& dir, std::string_view message,
                                                         const fs::path& index_file) {
  auto steps = commit_steps(dir, message);
  GitStep commit = std::move(steps.back());
  steps.pop_back();
  for (const auto& step : steps) {
    if (auto done = checked_git(dir, step, index_file); !done) return std::unexpected(done.error());
  }
  auto status = checked_git(dir, {"read the status", {"status", "--porcelain"}}, index_file);
  if (!status) return std::unexpected(status.error());
  if (status->out.empty()) return CommitOutcome::nothing_to_commit;
  if (auto done = checked_git(dir, commit, index_file); !done) return std::unexpected(done.error());
  return CommitOutcome::committed;
}

std::expected<void, std::string> copy_dir(const platform::HeldFolder& root, const fs::path& source,
                                          const fs::path& destination) {
  using platform::WalkError;
  auto copy = platform::make_folders_below(destination.parent_path(), destination.filename());
  if (!copy) return std::unexpected(copy.error());
  // The copy is written through its own descriptor as well, one folder at a time, and never
  // through a link.
  platform::TreeVisitor visitor{
      .enter_folder = [&](const fs::path& relative) -> std::expected<bool, WalkError> {
        if (skipped_when_copying(relative.filename())) return false;
        auto made = platform::make_folders(*copy, relative);
        if (!made) return std::unexpected(WalkError{source / relative, made.error()});
        return true;
      },
      .take_file = [&](const fs::path& relative, const platform::FoundFile& file) -> std::expected<void, WalkError> {
        if (skipped_when_copying(relative.filename())) return {};
        auto folder = copy->below(relative.parent_path());
        if (!folder) return std::unexpected(WalkError{source / relative, std::strerror(folder.error())});
        auto copied = platform::copy_regular_file(file, *folder, relative.filename().native());
        if (!copied) return std::unexpected(WalkError{source / relative, copied.error()});
        return {};
      }};
  auto walked = platform::walk_inside(root, source, visitor);
  if (!walked) return std::unexpected(walked.error().path.string() + ": " + walked.error().reason);
  return {};
}

std::expected<void, std::string> copy_dir(const fs::path& source, const fs::path& destination, const fs::path& within) {
  fs::path root = within.empty() ? source : within;
  auto held = platform::HeldFolder::at(root);
  if (!held) return std::unexpected(root.string() + ": " + std::strerror(held.error()));
  fs::path start = within.empty() ? fs::path() : source.lexically_relative(within);
  if (start == ".") start.clear();
  return copy_dir(*held, start, destination);
}

void sort_projects(std::vector<ProjectEntry>& entries) {
  std::ranges::stable_sort(entries, [](const ProjectEntry& a, const ProjectEntry& b) { return a.ts > b.ts; });
}

std::string project_item_json(const ProjectEntry& entry) {
  return "{\"project\":" + json_str(entry.name) + ",\"ts\":" + std::to_string(entry.ts) +
         ",\"dir\":" + json_str(entry.dir) + "}";
}

}  // namespace publish
