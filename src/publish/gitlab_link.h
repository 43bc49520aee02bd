// The GitLab link: the account the user linked, kept in DATA_DIR/gitlab.json.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace publish {

// The public GitLab service, used when no other host is configured or stored.
inline constexpr std::string_view DEFAULT_GITLAB_HOST = "gitlab.com";

// The link as read back from gitlab.json.
struct GitLabLink {
  std::string token;  // the OAuth access token
  std::string user;   // the account's user name, possibly ""
  std::string host;   // the GitLab host the token belongs to
};

// DATA_DIR/gitlab.json
std::filesystem::path gitlab_token_path();

// The saved link: none when the file is missing, unreadable, not JSON, or its "token" is not a
// string. A missing "user" reads as "", a missing "host" as the default host.
std::optional<GitLabLink> saved_gitlab();

}  // namespace publish
