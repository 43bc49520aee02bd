// The GitLab link: the settings of the OAuth application, the account the user linked (kept in
// DATA_DIR/gitlab.json), and the exchange of an authorization code for that link.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace publish {

// The link as read back from gitlab.json.
struct GitLabLink {
  std::string token;  // the OAuth access token
  std::string user;   // the account's user name, possibly ""
  std::string host;   // the GitLab host the token belongs to
};

// The GitLab host of this build, used when SORVANEL_GITLAB_HOST is unset and when a link file
// names no host.
std::string default_gitlab_host();
// SORVANEL_GITLAB_HOST when set and not empty, else the default host.
std::string gitlab_host();
// SORVANEL_GITLAB_CLIENT_ID when set and not empty: without it GitLab is not configured.
std::optional<std::string> gitlab_client_id();
// The address GitLab sends the browser back to: the callback route of the control server.
std::string gitlab_redirect_uri();

// 32 random bytes as 64 lower-case hexadecimal digits; none when no random bytes can be read.
std::optional<std::string> gen_verifier();
// Every byte as two lower-case hexadecimal digits, in order.
std::string hex_lower(std::string_view bytes);

// DATA_DIR/gitlab.json
std::filesystem::path gitlab_token_path();

// The saved link: none when the file is missing, unreadable, not JSON, or its "token" is not a
// string. A missing "user" reads as "", a missing "host" as the default host.
std::optional<GitLabLink> saved_gitlab();

// Exchanges the authorization code (with its PKCE verifier) for a token, looks up the account's
// user name and writes the link file. True when the link file was written; a refused exchange
// leaves an earlier link as it was.
bool connect_gitlab(const std::string& code, const std::string& verifier);

}  // namespace publish
