#include "publish/snapshot.h"

#include <algorithm>
#include <chrono>

#include "platform/text.h"
#include "publish/gitlab_api.h"
#include "publish/gitlab_link.h"
#include "publish/gitlab_push.h"
#include "publish/projects.h"

namespace fs = std::filesystem;

namespace publish {
namespace {

// Pushes with the token when "origin" is an address of the link's host, else runs the project's
// own push without any credential. After a token push that worked, the project's record of the
// remote branch follows, and on the first push the branch gets it as its upstream, as
// "push -u" would do.
void push(const fs::path& dir, const std::optional<GitLabLink>& link, bool first) {
  auto token_push = link ? token_push_of(dir, *link) : std::nullopt;
  if (!token_push) {
    (void)platform::run(plain_push_command(dir));
    return;
  }
  if (!push_with_token(dir, *token_push, *link)) return;
  const std::string& branch = token_push->branch;
  (void)platform::run(project_git(dir, {"update-ref", "refs/remotes/origin/" + branch, token_push->sha}));
  if (!first) return;
  (void)platform::run(project_git(dir, {"config", "branch." + branch + ".remote", "origin"}));
  (void)platform::run(project_git(dir, {"config", "branch." + branch + ".merge", "refs/heads/" + branch}));
}

// Creates a private GitLab project; its "path_with_namespace" when GitLab answers with one.
std::optional<std::string> create_gitlab_project(const GitLabLink& link, const std::string& name) {
  return string_member(call_gitlab({.host = link.host,
                                    .path = "/api/v4/projects",
                                    .token = link.token,
                                    .form = {{"name", name}, {"visibility", "private"}}}),
                       "path_with_namespace");
}

std::string snapshot_message() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  long long seconds = std::max<long long>(0, std::chrono::duration_cast<std::chrono::seconds>(since).count());
  return "Sorvanel snapshot " + std::to_string(seconds);
}

// The project's name on GitLab, from the folder's last component.
std::string gitlab_name(const fs::path& dir) {
  fs::path normal = dir.lexically_normal();
  std::string last = normal.has_filename() ? normal.filename().string() : normal.parent_path().filename().string();
  return slugify(platform::is_valid_utf8(last) && !last.empty() ? last : "sorvanel-project");
}

}  // namespace

std::expected<std::string, std::string> snapshot(const fs::path& dir) {
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return std::unexpected("Project directory not found.");
  auto committed = commit_checked(dir, snapshot_message());
  if (!committed) return std::unexpected(committed.error());
  if (*committed == CommitOutcome::nothing_to_commit) return "clean";

  // Nothing below makes a snapshot fail: GitLab is a convenience on top of the local commit.
  auto link = saved_gitlab();
  auto remotes = platform::run(project_git(dir, {"remote"}));
  if (remotes && !remotes->out.empty()) {
    push(dir, link, /*first=*/false);
    return "saved";
  }
  if (!link || !plain_host(link->host)) return "saved";
  auto path = create_gitlab_project(*link, gitlab_name(dir));
  if (!path) return "saved";
  (void)platform::run(project_git(dir, {"remote", "add", "origin", "https://" + link->host + "/" + *path + ".git"}));
  push(dir, link, /*first=*/true);
  return "saved";
}

}  // namespace publish
