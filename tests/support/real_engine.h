// The pinned agent engine that the set-up installs, started for a test the way the program
// starts it, and called the way the program calls it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/app_handle.h"

namespace test_support {

// Where the build links the installed engine.
inline const std::string REAL_ENGINE = SORVANEL_BUILD_DIR "/binaries/opencode";

// The installed engine that link points at. Named by that place, the engine stays reachable
// when the sandbox hides HOME, or a normal user cannot enter the folder, with the checkout.
inline std::string installed_engine() {
  std::error_code ec;
  auto target = std::filesystem::canonical(REAL_ENGINE, ec);
  return ec ? REAL_ENGINE : target.string();
}

// What `curl -s` prints for a call to the engine, with the password when one is given
// (through curl's configuration on standard input, never on the command line).
std::string call_engine(const std::vector<std::string>& args, const std::optional<std::string>& password);

// Waits until the engine answers GET /session with the password. The engine drops a request
// that arrives while it is still starting up, so each try has a time limit and another follows.
bool engine_answers(const std::optional<std::string>& password);

// Writes the engine's files for a provider at `provider_url` with `key`, then starts the real
// engine for the application as the program does (confined, with a password of its own start)
// and waits until it answers. "" when it does, else what went wrong.
std::string start_real_engine(const platform::AppHandle& app, const std::filesystem::path& data_dir,
                              const std::string& provider_url, const std::string& key);

}  // namespace test_support
