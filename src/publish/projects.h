// Project folders: their names, the silent commit after every change, the folder copy that
// publishing uses, and the rows of the project list.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/held_folder.h"
#include "platform/process.h"

namespace publish {

// The author address of every commit the program makes.
inline constexpr std::string_view COMMIT_EMAIL = "commits@sorvanel.nl";

// The folder name for a project: lower-cased, every run of characters other than a-z and 0-9
// turned into one "-", no "-" at either end; "site" when nothing is left. Never empty.
std::string slugify(std::string_view name);

// Commits everything in the folder, creating its repository first when it has none. The message
// is cut to 72 characters; a blank one becomes "snapshot". Never fails: problems are swallowed.
void commit_project(const std::filesystem::path& dir, std::string_view message);

// How a checked commit ended: a new commit, or nothing had changed.
enum class CommitOutcome { committed, nothing_to_commit };

// Commits everything in the folder as commit_project does, but checks every git step (creating
// the repository, staging, the status, the commit) and stops at the first that fails: the error
// is the operating system's text when git cannot start, else git's standard error, trimmed (or
// a short sentence when git wrote none). A folder without changes is not a failure.
// With `index_file`, git stages into that index instead of the repository's own, which is then
// left as it was (the restore keeps it untouched unless its commit is made).
std::expected<CommitOutcome, std::string> commit_checked(const std::filesystem::path& dir, std::string_view message,
                                                         const std::filesystem::path& index_file = {});

// Copies the folder `source` names below `root` (the root itself when empty) recursively into
// `destination`, leaving out .git, .env, .env.local, .DS_Store and node_modules at every depth.
// Only what lies inside `root` is copied: links that lead out of it or into its history, named
// pipes, sockets and devices are left out, and the walk goes by descriptors (see
// platform::walk_inside). The copy is made without following any link. Stops at the first
// file-system error and returns it (paths relative to the root); what was copied stays.
std::expected<void, std::string> copy_dir(const platform::HeldFolder& root, const std::filesystem::path& source,
                                          const std::filesystem::path& destination);
// The same for folders named by path: `within` (the source itself when empty) is the root.
std::expected<void, std::string> copy_dir(const std::filesystem::path& source,
                                          const std::filesystem::path& destination,
                                          const std::filesystem::path& within = {});

// One row of the project list.
struct ProjectEntry {
  std::string name;  // the folder's name (valid UTF-8)
  uint64_t ts = 0;   // modification time of its index.html, Unix seconds
  std::string dir;   // the folder's full path
};

// Newest first; rows with the same time keep their order.
void sort_projects(std::vector<ProjectEntry>& entries);

// {"project":<name>,"ts":<ts>,"dir":<dir>}
std::string project_item_json(const ProjectEntry& entry);

// What a stream answers when the project's folder cannot be made or used.
inline constexpr std::string_view PROJECT_FOLDER_FAILED = "could not create the project folder";

// The folder of the project with this name when it is a real folder directly inside
// DATA_DIR/projects: the name is one path component other than "." and "..", and neither the
// projects folder nor the project's folder is a symbolic link. The agent can make links there,
// and the program must never follow one out to do for it what its sandbox forbids.
std::optional<std::filesystem::path> project_folder(std::string_view name);
// The project's folder held open: the real folder `name` directly inside DATA_DIR/projects,
// opened through the projects folder's descriptor without following a link. Work through it
// stays in that folder, whatever its name is swapped for afterwards.
std::optional<platform::HeldFolder> held_project_folder(std::string_view name);
// The same as project_folder for a folder named by its full path (as the project list gives it), compared after
// "." and ".." are resolved and the links above the projects folder are followed.
std::optional<std::filesystem::path> project_folder_at(const std::filesystem::path& dir);
// The project's folder, created first when it is missing; none when it cannot be made or is not
// a real folder directly inside the projects folder.
std::optional<std::filesystem::path> made_project_folder(std::string_view name);

// A project folder made new for a page kept beside the project of that name: the first of
// `name`, `name`-2, `name`-3, … that did not exist yet. Its name, or none when none could be made.
std::optional<std::string> made_free_project_folder(std::string_view name);

// A git command that runs in the project folder, confined as the agent engine is: the
// repository is the agent's to write (hooks, config, attributes), so whatever it names runs
// with no more rights than the agent's own commands. Git is kept from looking for a repository
// above the folder, so a project without its own repository never reads or changes an
// enclosing one (a data folder that sits inside someone's repository, say).
platform::Command project_git(const std::filesystem::path& dir, std::vector<std::string> args);

// Runs a git command of project_git; a git that cannot be found is "could not start git: "
// and the reason (the confining launcher would start and only then fail to run it).
std::expected<platform::Finished, std::string> run_project_git(const platform::Command& command);

// The commit identity, passed on every commit's command line: "-c", "user.email=...", "-c",
// "user.name=Sorvanel".
std::vector<std::string> commit_identity_args();

}  // namespace publish
