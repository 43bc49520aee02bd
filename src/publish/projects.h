// Project folders: their names, the silent commit after every change, the folder copy that
// publishing uses, and the rows of the project list.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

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
std::expected<CommitOutcome, std::string> commit_checked(const std::filesystem::path& dir, std::string_view message);

// Copies a folder recursively, leaving out .git, .env, .env.local, .DS_Store and node_modules at
// every depth. Stops at the first file-system error and returns it; what was copied stays.
std::expected<void, std::string> copy_dir(const std::filesystem::path& source,
                                          const std::filesystem::path& destination);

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

// A git command that runs in the project folder. Git is kept from looking for a repository
// above the folder, so a project without its own repository never reads or changes an
// enclosing one (a data folder that sits inside someone's repository, say).
platform::Command project_git(const std::filesystem::path& dir, std::vector<std::string> args);

// The commit identity, passed on every commit's command line: "-c", "user.email=...", "-c",
// "user.name=Sorvanel".
std::vector<std::string> commit_identity_args();

}  // namespace publish
