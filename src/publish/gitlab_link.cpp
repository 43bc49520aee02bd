#include "publish/gitlab_link.h"

#include <nlohmann/json.hpp>

#include "platform/files.h"
#include "publish/state.h"

namespace publish {

std::filesystem::path gitlab_token_path() { return data_dir() / "gitlab.json"; }

std::optional<GitLabLink> saved_gitlab() {
  auto text = platform::read_file(gitlab_token_path());
  if (!text) return std::nullopt;
  auto value = nlohmann::json::parse(*text, nullptr, /*allow_exceptions=*/false);
  if (!value.is_object()) return std::nullopt;
  auto string_or = [&](const char* key, std::string_view fallback) {
    auto found = value.find(key);
    return found != value.end() && found->is_string() ? found->get<std::string>() : std::string(fallback);
  };
  auto token = value.find("token");
  if (token == value.end() || !token->is_string()) return std::nullopt;
  return GitLabLink{token->get<std::string>(), string_or("user", ""), string_or("host", DEFAULT_GITLAB_HOST)};
}

}  // namespace publish
