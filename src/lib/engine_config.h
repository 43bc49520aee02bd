// The agent engine's configuration and credential files, written before every start for the
// credential mode that holds then.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

// "session" (a stored sign-in), "devkey" (a Scaleway key of the developer) or "none".
std::string cred_mode(const std::filesystem::path& data_dir);

// The developer's Scaleway key: SCALEWAY_API_KEY, SCALEWAY_SECRET_KEY, or the "sorvanel" key of
// the user's own engine credentials under HOME.
std::optional<std::string> scaleway_key();

// Chooses the provider's base address and key for the current mode and writes both files.
void reseed_engine(const std::filesystem::path& data_dir, const std::filesystem::path& config_dir,
                   const std::filesystem::path& engine_data_dir);

// Writes config_dir/opencode/opencode.json and engine_data_dir/opencode/auth.json (owner-only),
// each replaced in one step; file errors are ignored. A link found in place of either folder or
// file is replaced by the real one, never written through.
void seed_engine(const std::filesystem::path& config_dir, const std::filesystem::path& engine_data_dir,
                 const std::string& base_url, const std::string& key);
