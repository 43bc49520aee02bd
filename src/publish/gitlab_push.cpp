#include "publish/gitlab_push.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <vector>

#include "platform/files.h"
#include "publish/projects.h"
#include "sandbox/sandbox.h"

namespace fs = std::filesystem;

namespace publish {
namespace {

// The variable of the push's own environment that carries the token to the credential helper.
constexpr std::string_view PUSH_TOKEN_VARIABLE = "SORVANEL_PUSH_TOKEN";

// A push over HTTP gives up when nothing moves for this long, so a stalled server never holds
// the snapshot; a slow but moving push goes on, up to the last-resort limit.
constexpr const char* PUSH_STALL_SECONDS = "20";
constexpr std::chrono::minutes PUSH_KILL_AFTER{15};

// The branch a commit goes to when the project is on no plain branch.
constexpr std::string_view DEFAULT_BRANCH = "main";

// Answers git's "get" with the user oauth2 and the token from that git process's environment;
// "store" and "erase" are ignored, so nothing is ever saved.
std::string credential_helper() {
  return "!f() { if [ \"$1\" = get ]; then printf 'username=oauth2\\npassword=%s\\n' \"$" +
         std::string(PUSH_TOKEN_VARIABLE) + "\"; fi; }; f";
}

bool name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
         c == '-';
}

// The parts of the text between the separators ("a//b" has an empty one).
std::vector<std::string_view> segments(std::string_view text) {
  std::vector<std::string_view> parts;
  for (size_t start = 0;;) {
    size_t slash = text.find('/', start);
    parts.push_back(text.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) return parts;
    start = slash + 1;
  }
}

bool plain_segment(std::string_view segment) {
  return !segment.empty() && segment != "." && segment != ".." && std::ranges::all_of(segment, name_char);
}

bool hex_sha(std::string_view text) {
  return text.size() == 40 && std::ranges::all_of(text, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The first line of a confined git command's output when it succeeds.
std::optional<std::string> git_line(const fs::path& dir, std::vector<std::string> args) {
  auto done = platform::run(project_git(dir, std::move(args)));
  if (!done || !done->ok()) return std::nullopt;
  return done->out.substr(0, done->out.find('\n'));
}

// A confined git push that gives up when stalled, never waits for a password at a terminal and
// is killed as a last resort.
platform::Command bounded_push(const fs::path& dir, const std::vector<std::string>& args) {
  std::vector<std::string> all = {"-c", "http.lowSpeedLimit=1", "-c",
                                  std::string("http.lowSpeedTime=") + PUSH_STALL_SECONDS};
  all.insert(all.end(), args.begin(), args.end());
  platform::Command command = project_git(dir, std::move(all));
  command.timeout = PUSH_KILL_AFTER;
  command.env.emplace_back("GIT_TERMINAL_PROMPT", "0");
  return command;
}

// A git directory of this program's own, made for one push and removed with the value. It has
// no hooks and a configuration that says only that it is bare; its objects are the project's,
// named in its alternates.
class PushDirectory {
 public:
  explicit PushDirectory(const fs::path& objects) {
    std::error_code ec;
    std::string pattern = (fs::temp_directory_path(ec) / "sorvanel-push-XXXXXX").string();
    if (ec || ::mkdtemp(pattern.data()) == nullptr) return;
    path_ = pattern;
    platform::make_dirs(path_ / "objects" / "info");
    platform::make_dirs(path_ / "refs" / "heads");
    bool written = platform::write_file_atomic(path_ / "HEAD", "ref: refs/heads/main\n") &&
                   platform::write_file_atomic(path_ / "config", "[core]\n\trepositoryformatversion = 0\n\tbare = true\n") &&
                   platform::write_file_atomic(path_ / "objects" / "info" / "alternates", objects.string() + "\n");
    ready_ = written;
  }
  ~PushDirectory() {
    std::error_code ignored;
    if (!path_.empty()) fs::remove_all(path_, ignored);
  }
  PushDirectory(const PushDirectory&) = delete;
  PushDirectory& operator=(const PushDirectory&) = delete;

  // The folder, or none when it could not be made in full.
  std::optional<fs::path> path() const { return ready_ ? std::optional(path_) : std::nullopt; }

 private:
  fs::path path_;
  bool ready_ = false;
};

// The push of `push` from `git_dir`, confined as every git command on a project is. No system
// or global configuration is read and HOME is the push's own folder, so the only settings are
// the ones on this command line; the token reaches the credential helper, for HTTPS addresses of
// the link's host alone, through this process's environment.
platform::Command token_push_command(const fs::path& dir, const fs::path& git_dir, const TokenPush& push,
                                     const GitLabLink& link) {
  platform::Command command =
      bounded_push(dir, {"-c", "credential.https://" + link.host + ".helper=" + credential_helper(), "push", "-q",
                         push.url, push.sha + ":refs/heads/" + push.branch});
  command.cwd = git_dir;
  sandbox::reveal(command, git_dir, sandbox::Access::read_only);
  command.env.insert(command.env.end(), {{"GIT_DIR", git_dir.string()},
                                         {"GIT_CONFIG_NOSYSTEM", "1"},
                                         {"GIT_CONFIG_GLOBAL", "/dev/null"},
                                         {"HOME", git_dir.string()},
                                         {std::string(PUSH_TOKEN_VARIABLE), link.token}});
  return command;
}

}  // namespace

bool plain_host(std::string_view host) {
  auto allowed = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
           c == ':' || c == '[' || c == ']';
  };
  return !host.empty() && std::ranges::all_of(host, allowed);
}

std::optional<std::string> linked_remote(std::string_view remote, std::string_view host) {
  std::string prefix = "https://" + std::string(host) + "/";
  constexpr std::string_view suffix = ".git";
  if (!plain_host(host) || !remote.starts_with(prefix) || !remote.ends_with(suffix)) return std::nullopt;
  std::string_view path = remote.substr(prefix.size());
  if (path.size() <= suffix.size()) return std::nullopt;
  path.remove_suffix(suffix.size());
  auto parts = segments(path);
  if (parts.size() < 2 || !std::ranges::all_of(parts, plain_segment)) return std::nullopt;
  return std::string(remote);
}

bool plain_branch(std::string_view name) {
  if (name.empty() || name.find("..") != std::string_view::npos) return false;
  return std::ranges::all_of(segments(name), [](std::string_view segment) {
    return plain_segment(segment) && segment.front() != '.' && segment.front() != '-' && !segment.ends_with(".lock");
  });
}

std::optional<TokenPush> token_push_of(const fs::path& dir, const GitLabLink& link) {
  auto remote = git_line(dir, {"config", "--get", "remote.origin.url"});
  auto url = remote ? linked_remote(*remote, link.host) : std::nullopt;
  if (!url) return std::nullopt;
  auto sha = git_line(dir, {"rev-parse", "--verify", "-q", "HEAD^{commit}"});
  if (!sha || !hex_sha(*sha)) return std::nullopt;
  auto branch = git_line(dir, {"symbolic-ref", "-q", "--short", "HEAD"});
  return TokenPush{*sha, branch && plain_branch(*branch) ? *branch : std::string(DEFAULT_BRANCH), *url};
}

bool push_with_token(const fs::path& dir, const TokenPush& push, const GitLabLink& link) {
  // The objects folder goes into the alternates file as one line.
  fs::path objects = fs::absolute(dir).lexically_normal() / ".git" / "objects";
  if (objects.string().find('\n') != std::string::npos) return false;
  PushDirectory scratch(objects);
  auto git_dir = scratch.path();
  if (!git_dir) return false;
  auto done = platform::run(token_push_command(dir, *git_dir, push, link));
  return done && done->ok();
}

platform::Command plain_push_command(const fs::path& dir) {
  return bounded_push(dir, {"push", "-q"});
}

}  // namespace publish
