/*
 * Asks for the environment's addresses on each call and keeps one process-wide set of limits.
 */
#include "publish/builder/settings.h"

#include "auth/auth.h"
#include "platform/guarded.h"

namespace publish::builder_settings {
namespace {

// Limits go in and out as whole values, so a caller holding its copy does not notice a later
// set_limits.
platform::Guarded<Limits> current_limits;

}  // namespace

std::string gateway_url() { return auth::env_or("SORVANEL_GATEWAY_URL", SORVANEL_DEFAULT_GATEWAY_URL); }
std::string scaleway_chat_url() { return SORVANEL_SCALEWAY_CHAT_URL; }
std::string publish_base_url() { return auth::env_or("SORVANEL_PUBLISH_BASE_URL", SORVANEL_DEFAULT_PUBLISH_BASE_URL); }
std::string prompt_core_url() { return auth::env_or("SORVANEL_PROMPT_CORE_URL", SORVANEL_DEFAULT_PROMPT_CORE_URL); }

Limits limits() { return current_limits.get(); }

void set_limits(const Limits& limits) { current_limits.set(limits); }

}  // namespace publish::builder_settings
