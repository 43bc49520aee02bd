/*
 * Builds the text sent to the model. system_prompt works out the libraries address, gets a core
 * through prompt_core and joins it between the fixed head and asset rules. The fetch and the clock
 * reach prompt_core as two functions, so its choice between cached, fetched and built-in text can
 * run without a network. Builds share the process's cache, which its own mutex guards.
 */
#include "publish/builder/prompts.h"

#include "platform/process.h"
#include "platform/text.h"
#include "platform/unicode.h"
#include "publish/builder/settings.h"

namespace publish {
namespace {

constexpr auto kCoreLifetime = std::chrono::seconds(600);

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  // The search resumes behind the inserted text, so a replacement that itself contains `from` is
  // not replaced again. `from` must not be empty: it would match at every position and the loop
  // would never end.
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

}  // namespace

std::optional<PromptCoreEntry> PromptCoreCache::get() const {
  std::lock_guard lock(mutex_);
  return entry_;
}

void PromptCoreCache::store(PromptCoreEntry entry) {
  std::lock_guard lock(mutex_);
  entry_ = std::move(entry);
}

std::optional<std::string> fetch_prompt_core(const std::string& address) {
  platform::Command curl{.program = "curl", .args = {"-s", "--max-time", "4", address}};
  auto finished = platform::run(curl);
  if (!finished || !finished->ok() || finished->signal != 0) return std::nullopt;
  const std::string& text = finished->out;
  if (!platform::is_valid_utf8(text) || platform::trim_white(text).empty()) return std::nullopt;
  // curl runs without --fail, so an HTTP error page also exits with 0; this marker turns away such
  // pages when they lack it.
  if (text.find("DESIGN SYSTEM") == std::string::npos) return std::nullopt;
  return text;
}

PromptCoreSource network_prompt_core_source() {
  return {[] { return fetch_prompt_core(builder_settings::prompt_core_url()); },
          [] { return std::chrono::steady_clock::now(); }};
}

PromptCore parse_prompt_core(std::string_view text) {
  std::string_view trimmed = platform::trim_white(text);
  constexpr std::string_view kMarker = "VERSION:";
  if (trimmed.size() >= kMarker.size() && trimmed.starts_with(kMarker)) {
    // "VERSION: 12\n\nDESIGN SYSTEM" gives version "12" and body "DESIGN SYSTEM". Without a line
    // feed there is no body to split off, so the whole text stays the body.
    size_t line_end = trimmed.find('\n', kMarker.size());
    if (line_end != std::string_view::npos) {
      auto version = platform::trim_white(trimmed.substr(kMarker.size(), line_end - kMarker.size()));
      return {std::string(platform::trim_white(trimmed.substr(line_end + 1))), std::string(version)};
    }
  }
  return {std::string(trimmed), std::nullopt};
}

PromptCore prompt_core(PromptCoreCache& cache, const PromptCoreSource& source) {
  // The entry is a copy, so moving out of it leaves the cache intact. At exactly 600 s the core
  // already counts as old.
  if (auto entry = cache.get(); entry && source.now() - entry->fetched_at < kCoreLifetime) {
    return {std::move(entry->core), std::move(entry->version)};
  }
  if (auto fetched = source.fetch()) {
    PromptCore core = parse_prompt_core(*fetched);
    // The clock is read after the fetch, so the lifetime starts when the text has arrived.
    cache.store({core.body, core.version, source.now()});
    return core;
  }
  // The cache is read again because another build may have stored a core during the failed fetch.
  // The entry keeps its old time, so the next build tries the network again.
  if (auto entry = cache.get()) return {std::move(entry->core), std::move(entry->version)};
  return parse_prompt_core(PROMPT_CORE_BUILTIN);
}

std::string libraries_address() {
  std::string base = builder_settings::publish_base_url();
  while (base.ends_with('/')) base.pop_back();
  return base + "/_lib";
}

std::string assemble_system_prompt(std::string_view core_body, std::string_view libraries) {
  std::string prompt;
  // The 4 is for the two blank-line separators; filling in the placeholders can still grow the
  // text.
  prompt.reserve(PROMPT_HEAD.size() + core_body.size() + PROMPT_ASSETS.size() + 4);
  prompt.append(PROMPT_HEAD).append("\n\n").append(core_body).append("\n\n").append(PROMPT_ASSETS);
  // Runs on the joined text, so placeholders inside a fetched core are filled in too.
  replace_all(prompt, "{LIBS}", libraries);
  return prompt;
}

std::string system_prompt() {
  std::string libraries = libraries_address();
  PromptCore core = prompt_core(PROMPT_CORE_CACHE, network_prompt_core_source());
  return assemble_system_prompt(core.body, libraries);
}

std::string new_page_message(std::string_view text) {
  return "Build this as a single self-contained web page:\n" + std::string(text);
}

std::string edit_message(std::string_view current_page, std::string_view text) {
  std::string message = "Here is the current index.html:\n\n";
  message.append(current_page).append("\n\n");
  message.append("The designer wants this change:\n");
  message.append(text).append("\n\n");
  message.append(
      "Reply with ONE short, warm sentence, then ONE OR MORE edit blocks in EXACTLY this format "
      "and nothing else:\n"
      "<<<<<<< SEARCH\n"
      "(a few exact, consecutive lines copied verbatim from the current index.html)\n"
      "=======\n"
      "(the replacement lines)\n"
      ">>>>>>> REPLACE\n"
      "The SEARCH text must be an exact, unique substring of the current file \xE2\x80\x94 copy it "
      "character-for-character, including indentation. Keep each block small and targeted. Do NOT "
      "output the whole file.");
  return message;
}

}  // namespace publish
