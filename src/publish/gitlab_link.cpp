/*
 * Turns an authorization code into a saved GitLab link and reads that link back. connect_gitlab
 * trades the code for a token, asks for the user name with that token and writes both with the
 * host as one JSON file. saved_gitlab parses the same file, so the two must agree on its key
 * names. No link is held in memory here: the file is the only state they share.
 */
#include "publish/gitlab_link.h"

#include <fstream>

#include <nlohmann/json.hpp>

#include "auth/auth.h"
#include "platform/files.h"
#include "publish/gitlab_api.h"
#include "publish/server.h"
#include "publish/state.h"

#ifndef SORVANEL_DEFAULT_GITLAB_HOST
#define SORVANEL_DEFAULT_GITLAB_HOST "gitlab.com"
#endif

namespace publish {
namespace {

// An empty value counts as unset, because "" is also the fallback given to env_or.
std::optional<std::string> setting(const char* name) {
  std::string value = auth::env_or(name, "");
  if (value.empty()) return std::nullopt;
  return value;
}

// The link file's text: two-space indentation, keys in order, no line break at the end.
std::string link_text(const std::string& host, const std::string& token, const std::string& user) {
  nlohmann::json link = {{"host", host}, {"token", token}, {"user", user}};
  // Bytes that are not valid UTF-8 become replacement characters; the default error handler would
  // throw on them.
  return link.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

std::string default_gitlab_host() { return SORVANEL_DEFAULT_GITLAB_HOST; }

std::string gitlab_host() { return setting("SORVANEL_GITLAB_HOST").value_or(default_gitlab_host()); }

std::optional<std::string> gitlab_client_id() { return setting("SORVANEL_GITLAB_CLIENT_ID"); }

std::string gitlab_redirect_uri() {
  return "http://127.0.0.1:" + std::to_string(CONTROL_PORT) + "/oauth/callback";
}

std::optional<std::string> gen_verifier() {
  std::ifstream random("/dev/urandom", std::ios::binary);
  std::string bytes(32, '\0');
  // A short read also sets the stream's fail state, so fewer than 32 bytes give none rather than a
  // verifier padded with zeros.
  if (!random.read(bytes.data(), static_cast<std::streamsize>(bytes.size()))) return std::nullopt;
  return hex_lower(bytes);
}

std::string hex_lower(std::string_view bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(bytes.size() * 2);
  // The byte must be unsigned: a negative char would index before the digits. 0xAF gives
  // digits[10] and digits[15], "af".
  for (unsigned char byte : bytes) {
    hex.push_back(digits[byte >> 4]);
    hex.push_back(digits[byte & 15]);
  }
  return hex;
}

std::filesystem::path gitlab_token_path() { return data_dir() / "gitlab.json"; }

std::optional<GitLabLink> saved_gitlab() {
  auto text = platform::read_file(gitlab_token_path());
  if (!text) return std::nullopt;
  auto value = nlohmann::json::parse(*text, nullptr, /*allow_exceptions=*/false);
  // Text that failed to parse is a discarded value, which is no object either, so this covers both
  // cases.
  if (!value.is_object()) return std::nullopt;
  auto string_or = [&](const char* key, std::string fallback) {
    return string_member(value, key).value_or(std::move(fallback));
  };
  auto token = string_member(value, "token");
  if (!token) return std::nullopt;
  return GitLabLink{*token, string_or("user", ""), string_or("host", default_gitlab_host())};
}

bool connect_gitlab(const std::string& code, const std::string& verifier) {
  auto client_id = gitlab_client_id();
  if (!client_id) return false;
  // Read once, so that the exchange, the user lookup and the saved link all name the same host.
  std::string host = gitlab_host();

  // The redirect address has to equal the one sent when the authorization began, and the verifier
  // has to be the one whose challenge went with it.
  GitLabCall exchange{.host = host,
                      .path = "/oauth/token",
                      .form = {{"client_id", *client_id},
                               {"grant_type", "authorization_code"},
                               {"code", code},
                               {"redirect_uri", gitlab_redirect_uri()},
                               {"code_verifier", verifier}}};
  if (auto secret = setting("SORVANEL_GITLAB_CLIENT_SECRET")) exchange.form.emplace_back("client_secret", *secret);
  auto token = string_member(call_gitlab(exchange), "access_token");
  if (!token) return false;

  // Without a user name the link still works for pushes; it is shown as linked without a name.
  std::string user = string_member(call_gitlab({.host = host, .path = "/api/v4/user", .token = *token}), "username")
                         .value_or("");
  std::filesystem::path path = gitlab_token_path();
  platform::make_dirs(path.parent_path());
  // Mode 0600 because the file holds the token.
  return platform::write_file_atomic(path, link_text(host, *token, user), 0600).has_value();
}

}  // namespace publish
