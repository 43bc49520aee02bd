/*
 * Chooses the address and key the engine works with and writes them as two JSON files.
 * reseed_engine gets the mode from cred_mode, picks the address and key that go with it and passes
 * them to seed_engine, which builds both texts and writes them through write_engine_file. Nothing
 * is kept between calls: the environment, the stored session and the user's own credentials are
 * read anew, so a changed sign-in reaches the files only with the next reseed.
 */
#include "lib/engine_config.h"

#include <cstdlib>

#include <nlohmann/json.hpp>

#include "auth/auth.h"
#include "platform/files.h"
#include "platform/held_folder.h"
#include "platform/text.h"

#ifndef SORVANEL_DEFAULT_GATEWAY_URL
// A build may define another address; it must come without "/v1", which reseed_engine appends.
#define SORVANEL_DEFAULT_GATEWAY_URL "https://gateway.sorvanel.nl"
#endif

namespace fs = std::filesystem;

namespace {

// The same model gateway as the page builder's.
constexpr const char* GATEWAY_DEFAULT = SORVANEL_DEFAULT_GATEWAY_URL;
constexpr const char* SCALEWAY_BASE = "https://api.scaleway.ai/v1";
constexpr const char* SCHEMA = "https://opencode.ai/config.json";

struct Model {
  const char* id;
  const char* name;
  int context;
};

// The provider's models; the same ids as the page builder's allow-list.
constexpr Model MODELS[] = {
    {"deepseek-v4-pro", "DeepSeek V4 Pro (EU, agentic)", 256000},
    {"devstral-2-123b-instruct-2512", "Devstral 2 (EU, coding)", 128000},
    {"glm-5.2", "GLM 5.2 (EU)", 128000},
    {"kimi-k2.6", "Kimi K2.6 (EU, reasoning)", 256000},
    {"kimi-k2.7-code", "Kimi K2.7 Code (EU, coding)", 256000},
    {"mistral-medium-3.5-128b", "Mistral Medium (EU, balanced)", 128000},
    {"mistral-small-3.2-24b-instruct-2506", "Mistral Small (EU, fast)", 128000},
    {"qwen3.5-397b-a17b", "Qwen 3.5 (EU, reasoning)", 256000},
};
constexpr int OUTPUT_LIMIT = 8192;

// An empty or non-UTF-8 value counts as unset, so scaleway_key goes on to its next source and no
// such text reaches the JSON.
std::optional<std::string> usable_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0' || !platform::is_valid_utf8(value)) return std::nullopt;
  return value;
}

nlohmann::json configuration(const std::string& base_url) {
  nlohmann::json models = nlohmann::json::object();
  for (const auto& model : MODELS) {
    models[model.id] = {{"limit", {{"context", model.context}, {"output", OUTPUT_LIMIT}}}, {"name", model.name}};
  }
  // The default model is the provider's key below, a slash and an id from MODELS; renaming either
  // means changing it too. The doubled braces matter: a list of pairs becomes an object, while a
  // single pair such as {"external_directory", "deny"} would become an array.
  return {
      {"$schema", SCHEMA},
      {"model", "sorvanel/glm-5.2"},
      {"permission", {{"external_directory", "deny"}}},
      {"provider",
       {{"sorvanel",
         {{"models", models},
          {"name", "Sorvanel (EU, metered)"},
          {"npm", "@ai-sdk/openai-compatible"},
          {"options", {{"baseURL", base_url}}}}}}},
  };
}

// The pretty form: two-space indent, keys in byte order, no final line feed. None when a
// text in it is not valid UTF-8.
std::optional<std::string> pretty(const nlohmann::json& value) {
  // dump throws on invalid UTF-8; caught here, it costs only this one file.
  try {
    return value.dump(2);
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

// Writes `place`/opencode/`name`. The engine writes below `place` too, so a link it left there,
// in the folder's place or the file's, is replaced by a real folder or file, never followed.
void write_engine_file(const fs::path& place, std::string_view name, const std::optional<std::string>& text,
                       std::optional<mode_t> mode) {
  auto folder = platform::make_folders_below(place, "opencode");
  // Without a text the folder is still made, but a file already there keeps its old content.
  if (folder && text) (void)platform::write_file_atomic_in(*folder, name, *text, mode);
}

}  // namespace

std::string cred_mode(const fs::path& data_dir) {
  if (auth::load_session(data_dir)) return "session";
  const char* gateway = std::getenv("SORVANEL_GATEWAY");
  // Only the exact value "1" counts, and it is tested before the key: with SORVANEL_GATEWAY=1 and
  // SCALEWAY_API_KEY set the mode is "none", yet a stored session still wins.
  if (gateway && std::string_view(gateway) == "1") return "none";
  if (scaleway_key()) return "devkey";
  return "none";
}

std::optional<std::string> scaleway_key() {
  if (auto key = usable_env("SCALEWAY_API_KEY")) return key;
  if (auto key = usable_env("SCALEWAY_SECRET_KEY")) return key;
  const char* home = std::getenv("HOME");
  if (home == nullptr || !platform::is_valid_utf8(home)) return std::nullopt;
  auto text = platform::read_file(fs::path(home) / ".local/share/opencode/auth.json");
  if (!text || !platform::is_valid_utf8(*text)) return std::nullopt;
  // A parse error gives a discarded value instead of throwing, and the object test below turns it
  // away.
  auto value = nlohmann::json::parse(*text, nullptr, /*allow_exceptions=*/false);
  if (!value.is_object()) return std::nullopt;
  auto provider = value.find("sorvanel");
  if (provider == value.end() || !provider->is_object()) return std::nullopt;
  auto key = provider->find("key");
  if (key == provider->end() || !key->is_string()) return std::nullopt;
  return key->get<std::string>();
}

void reseed_engine(const fs::path& data_dir, const fs::path& config_dir, const fs::path& engine_data_dir) {
  std::string gateway = auth::env_or("SORVANEL_GATEWAY_URL", GATEWAY_DEFAULT) + "/v1";
  std::string mode = cred_mode(data_dir);
  if (mode == "devkey") {
    // cred_mode gives only the mode's name, so the key is looked up again; if it has gone
    // meanwhile, neither file is written.
    if (auto key = scaleway_key()) seed_engine(config_dir, engine_data_dir, SCALEWAY_BASE, *key);
  } else if (mode == "session") {
    if (auto session = auth::load_session(data_dir)) seed_engine(config_dir, engine_data_dir, gateway, session->token);
  } else {
    seed_engine(config_dir, engine_data_dir, gateway, "");
  }
}

void seed_engine(const fs::path& config_dir, const fs::path& engine_data_dir, const std::string& base_url,
                 const std::string& key) {
  write_engine_file(config_dir, "opencode.json", pretty(configuration(base_url)), std::nullopt);
  nlohmann::json credentials = {{"sorvanel", {{"key", key}, {"type", "api"}}}};
  // Only this file holds the key, so only it is given a mode.
  write_engine_file(engine_data_dir, "auth.json", pretty(credentials), 0600);
}
