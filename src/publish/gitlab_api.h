// Calls to a GitLab server's web API, each one bounded run of curl. Everything secret (the
// bearer token, form fields such as the code, verifier and client secret) reaches curl in a
// config on its standard input, never among its arguments.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace publish {

struct GitLabCall {
  std::string host;                  // "gitlab.example.eu", a port allowed
  std::string path;                  // "/oauth/token"
  std::optional<std::string> token;  // sent as "Authorization: Bearer <token>"
  // Form fields, each percent-encoded by curl; with any, the call is a POST.
  std::vector<std::pair<std::string, std::string>> form;
};

// GitLab's answer as JSON; none when curl cannot be started, takes too long, or the answer is not
// JSON. Curl's exit status and the HTTP status are not looked at: GitLab's error answers are JSON
// without the members a caller asks for.
std::optional<nlohmann::json> call_gitlab(const GitLabCall& call);

// The string member of an answer that is a JSON object with one of that name.
std::optional<std::string> string_member(const std::optional<nlohmann::json>& answer, std::string_view name);

}  // namespace publish
