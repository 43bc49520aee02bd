/*
 * Starts the installed engine and probes it over HTTP with curl. start_real_engine goes through
 * fixed stages, where a failed check ends the start with a message: files first, then the process,
 * then its port, then a request with the password.
 */
#include "support/real_engine.h"

#include <cstdlib>

#include "lib/engine.h"
#include "lib/engine_config.h"
#include "platform/process.h"

namespace fs = std::filesystem;

namespace test_support {

std::string call_engine(const std::vector<std::string>& args, const std::optional<std::string>& password) {
  platform::Command curl{.program = "curl", .args = {"-s", "-K", "-"}};
  curl.args.insert(curl.args.end(), args.begin(), args.end());
  curl.inputs.emplace_back(0, password ? "user = \"opencode:" + *password + "\"\n" : "");
  curl.err = platform::Stream::discard;
  auto finished = platform::run(curl);
  // Curl's own exit status is not looked at: a refused connection also returns whatever was
  // printed.
  return finished ? finished->out : "no curl";
}

bool engine_answers(const std::optional<std::string>& password) {
  for (int i = 0; i < 10; ++i) {
    // The body is thrown away, so the output is just the status code. Ten tries of at most 3
    // seconds bound the wait to about 30 seconds; there is no pause between them, so a refused
    // connection uses up tries quickly.
    auto status = call_engine(
        {"--max-time", "3", "-o", "/dev/null", "-w", "%{http_code}", "http://127.0.0.1:4271/session"}, password);
    if (status == "200") return true;
  }
  return false;
}

std::string start_real_engine(const platform::AppHandle& app, const fs::path& data_dir,
                              const std::string& provider_url, const std::string& key) {
  if (!fs::exists(REAL_ENGINE)) return "the engine is not installed: run scripts/setup.d/engine.sh";
  // Set before spawn_engine, and left set for the rest of the test process.
  setenv("OPENCODE_BIN", installed_engine().c_str(), 1);
  fs::path config_dir = data_dir / "engine-config";
  fs::path engine_data_dir = data_dir / "engine-data";
  seed_engine(config_dir, engine_data_dir, provider_url, key);
  spawn_engine(app, config_dir, engine_data_dir, data_dir);
  if (!wait_for_port("127.0.0.1", ENGINE_PORT, 100)) return "the engine does not listen on its port";
  if (!engine_answers(engine_password(app))) return "the engine does not answer with its password";
  return "";
}

}  // namespace test_support
