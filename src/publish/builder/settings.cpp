#include "publish/builder/settings.h"

#include <cstdlib>
#include <mutex>

#include "platform/text.h"

namespace publish::builder_settings {
namespace {

// The variable when it is set to a non-empty, valid text; otherwise the default.
std::string env_or_default(const char* name, const char* fallback) {
  const char* value = std::getenv(name);
  if (value && *value && platform::is_valid_utf8(value)) return value;
  return fallback;
}

std::mutex limits_mutex;
Limits current_limits;

}  // namespace

std::string gateway_url() { return env_or_default("SORVANEL_GATEWAY_URL", SORVANEL_DEFAULT_GATEWAY_URL); }
std::string scaleway_chat_url() { return SORVANEL_SCALEWAY_CHAT_URL; }
std::string publish_base_url() {
  return env_or_default("SORVANEL_PUBLISH_BASE_URL", SORVANEL_DEFAULT_PUBLISH_BASE_URL);
}
std::string prompt_core_url() {
  return env_or_default("SORVANEL_PROMPT_CORE_URL", SORVANEL_DEFAULT_PROMPT_CORE_URL);
}

Limits limits() {
  std::lock_guard lock(limits_mutex);
  return current_limits;
}

void set_limits(const Limits& limits) {
  std::lock_guard lock(limits_mutex);
  current_limits = limits;
}

}  // namespace publish::builder_settings
