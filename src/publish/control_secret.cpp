#include "publish/control_secret.h"

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <optional>

#include "platform/random.h"
#include "publish/response.h"
#include "publish/server.h"
#include "publish/site_guard.h"

namespace publish {
namespace {

constexpr size_t SECRET_BYTES = 32;

// Looks at every byte whatever the others hold, so the time taken tells nothing of how much of
// a guess was right.
bool same_secret(std::string_view given, std::string_view secret) {
  if (given.size() != secret.size() || secret.empty()) return false;
  unsigned char difference = 0;
  for (size_t i = 0; i < secret.size(); ++i) difference |= static_cast<unsigned char>(given[i] ^ secret[i]);
  return difference == 0;
}

// The one-time codes that /oauth/start may show: the newest few, so that a status asked for
// while the user clicks an older link does not void it.
constexpr size_t KEPT_START_CODES = 8;
struct StartCodes {
  std::mutex lock;
  std::deque<std::string> values;
};
StartCodes& start_codes() {
  static StartCodes codes;
  return codes;
}

bool redeem_start_code(const std::optional<std::string>& given) {
  if (!given) return false;
  StartCodes& codes = start_codes();
  std::lock_guard guard(codes.lock);
  auto found = std::ranges::find_if(codes.values, [&](const std::string& code) { return same_secret(*given, code); });
  if (found == codes.values.end()) return false;
  codes.values.erase(found);
  return true;
}

bool shows_token(const platform::http::Request& request) {
  auto given = request.header(TOKEN_HEADER);
  return given && same_secret(*given, api_token());
}

}  // namespace

const std::string& api_token() {
  static const std::string token = [] {
    const char* chosen = std::getenv(TOKEN_VARIABLE);
    return chosen && *chosen ? std::string(chosen) : platform::random_hex(SECRET_BYTES);
  }();
  return token;
}

std::string shell_origin() { return "http://" + std::string(API_HOST) + ":" + std::to_string(CONTROL_PORT); }

std::string token_script() {
  return "Object.defineProperty(window, \"sorvanelToken\", {value: " + json_str(api_token()) + "});";
}

std::string new_start_code() {
  std::string made = platform::random_hex(SECRET_BYTES);
  StartCodes& codes = start_codes();
  std::lock_guard guard(codes.lock);
  codes.values.push_back(made);
  if (codes.values.size() > KEPT_START_CODES) codes.values.pop_front();
  return made;
}

bool shows_control_secret(const platform::http::Request& request) {
  if (request.target.starts_with("/api/")) return shows_token(request);
  if (request.target.starts_with("/oauth/start")) {
    return shows_token(request) || redeem_start_code(query_param(request.target, "code"));
  }
  return true;
}

}  // namespace publish
