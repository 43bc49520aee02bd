// The snapshot's pushes. The one that carries the GitLab token reads no configuration that the
// agent can write: it runs from a throw-away git directory of its own whose objects come from
// the project's by way of alternates, with no system or global configuration, and pushes one
// commit to an address this program builds from the link's host.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/process.h"
#include "publish/gitlab_link.h"

namespace publish {

// A host name with an optional port, nothing that could change an address or a git setting.
bool plain_host(std::string_view host);

// The address "https://<host>/<path>.git" when `remote` is exactly that, with a path of at least
// two segments of letters, digits, ".", "_" and "-" (none of them "." or ".."); none otherwise
// (another host, a user name, a query, a port or scheme that differs...).
std::optional<std::string> linked_remote(std::string_view remote, std::string_view host);

// A branch name that can go into "refs/heads/<name>" as it is: segments of letters, digits, ".",
// "_" and "-" joined by "/", none starting with "." or "-" or ending with ".lock", no "..".
bool plain_branch(std::string_view name);

// What a token push sends: the commit, the branch it becomes on GitLab and the address.
struct TokenPush {
  std::string sha;     // 40 hexadecimal digits
  std::string branch;  // a plain branch name
  std::string url;     // "https://<link host>/<path>.git"
};

// The project's HEAD commit, its current branch ("main" when it has none that is plain) and its
// "origin" address, all read confined; none when the link's host is not plain, HEAD is no commit
// or "origin" is not an address of the link's host (see linked_remote).
std::optional<TokenPush> token_push_of(const std::filesystem::path& dir, const GitLabLink& link);

// Pushes the commit with the token from a throw-away git directory that is removed afterwards,
// confined; true when git reports success.
bool push_with_token(const std::filesystem::path& dir, const TokenPush& push, const GitLabLink& link);

// The project's own "push -q", confined, with no credential: for remotes that get no token.
platform::Command plain_push_command(const std::filesystem::path& dir);

}  // namespace publish
