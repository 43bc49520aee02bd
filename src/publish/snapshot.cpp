#include "publish/snapshot.h"

#include <algorithm>
#include <chrono>

#include "platform/text.h"
#include "publish/gitlab_api.h"
#include "publish/gitlab_link.h"
#include "publish/projects.h"

namespace fs = std::filesystem;

namespace publish {
namespace {

// The variable of the push's own environment that carries the token to the credential helper.
constexpr std::string_view PUSH_TOKEN_VARIABLE = "SORVANEL_PUSH_TOKEN";

// Answers git's "get" with the user oauth2 and the token from that git process's environment;
// "store" and "erase" are ignored, so nothing is ever saved.
std::string credential_helper() {
  return "!f() { if [ \"$1\" = get ]; then printf 'username=oauth2\\npassword=%s\\n' \"$" +
         std::string(PUSH_TOKEN_VARIABLE) + "\"; fi; }; f";
}

// A host name with an optional port, nothing that could change an address or a git setting.
bool plain_host(std::string_view host) {
  auto allowed = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
           c == ':' || c == '[' || c == ']';
  };
  return !host.empty() && std::ranges::all_of(host, allowed);
}

// A push over HTTP gives up when nothing moves for this long, so a stalled server never holds
// the snapshot; a slow but moving push goes on, up to the last-resort limit.
constexpr const char* PUSH_STALL_SECONDS = "20";
constexpr std::chrono::minutes PUSH_KILL_AFTER{15};

// While the token is in a push's environment, nothing that the repository's configuration
// names (the agent can write it) may run beside the helper above: no hook, no file-system
// monitor, no password program, no signing program, and HTTPS as the only transport, so no ssh
// command or command transport either. These settings on the command line win over the
// repository's own.
constexpr const char* TOKEN_PUSH_SETTINGS[] = {
    "core.hooksPath=/dev/null", "core.fsmonitor=false",      "core.askPass=",
    "core.alternateRefsCommand=", "push.gpgSign=false",       "protocol.allow=never",
    "protocol.https.allow=always", "protocol.http.allow=never", "protocol.ssh.allow=never",
    "protocol.git.allow=never",   "protocol.file.allow=never", "protocol.ext.allow=never",
};

// A push, confined as every git command on a project is; with a link, git gets the credential
// for HTTPS addresses of the link's host through the helper above. Earlier helpers (the user's
// and any the repository lists) are cleared so that none sees or keeps the token, and git never
// waits for a password at a terminal.
platform::Command push_command(const fs::path& dir, std::vector<std::string> push_args,
                               const std::optional<GitLabLink>& link) {
  std::vector<std::string> args = {"-c", "http.lowSpeedLimit=1", "-c",
                                   std::string("http.lowSpeedTime=") + PUSH_STALL_SECONDS};
  if (link && plain_host(link->host)) {
    for (const char* setting : TOKEN_PUSH_SETTINGS) args.insert(args.end(), {"-c", setting});
    args.insert(args.end(), {"-c", "credential.helper=", "-c",
                             "credential.https://" + link->host + ".helper=" + credential_helper()});
  }
  args.insert(args.end(), push_args.begin(), push_args.end());
  platform::Command command = project_git(dir, std::move(args));
  command.timeout = PUSH_KILL_AFTER;
  command.env.emplace_back("GIT_TERMINAL_PROMPT", "0");
  if (link && plain_host(link->host)) command.env.emplace_back(std::string(PUSH_TOKEN_VARIABLE), link->token);
  return command;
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
    (void)platform::run(push_command(dir, {"push", "-q"}, link));
    return "saved";
  }
  if (!link || !plain_host(link->host)) return "saved";
  auto path = create_gitlab_project(*link, gitlab_name(dir));
  if (!path) return "saved";
  (void)platform::run(project_git(dir, {"remote", "add", "origin", "https://" + link->host + "/" + *path + ".git"}));
  (void)platform::run(push_command(dir, {"push", "-u", "-q", "origin", "HEAD"}, link));
  return "saved";
}

}  // namespace publish
