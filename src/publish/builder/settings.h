// The page builder's addresses and the limits that keep a build from hanging.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

namespace publish::builder_settings {

// SORVANEL_GATEWAY_URL when set, else the build's default gateway base address.
std::string gateway_url();
// The chat-completions endpoint of Scaleway's generative API (a build setting).
std::string scaleway_chat_url();
// SORVANEL_PUBLISH_BASE_URL when set, else the build's default.
std::string publish_base_url();
// SORVANEL_PROMPT_CORE_URL when set, else the build's default.
std::string prompt_core_url();

// Bounds on what the model service can make a build wait for or hold in memory.
struct Limits {
  // A streamed answer that sends no byte for this long is given up.
  std::chrono::milliseconds stream_idle{std::chrono::minutes(3)};
  // The whole-page rewrite (one answer, nothing streamed) is given up after this long.
  std::chrono::milliseconds rewrite_total{std::chrono::minutes(15)};
  // A streamed line longer than this is not read further.
  size_t max_line = 8 * 1024 * 1024;
  // An answer whose content grows past this many bytes (far more than any real page) is cut
  // off, and the build fails with nothing written.
  size_t max_answer = 16 * 1024 * 1024;
};

Limits limits();
// Replaces the limits for the builds that start afterwards (tests shorten the waits).
void set_limits(const Limits& limits);

}  // namespace publish::builder_settings
