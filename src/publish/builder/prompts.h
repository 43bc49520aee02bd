// The page builder's prompts: the system prompt (head, prompt core, asset rules) and the two
// user messages. The prompt core is fetched from its address and kept for 600 s, falling back
// to the last fetched core and then to the built-in one.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace publish {

extern const std::string_view PROMPT_HEAD;
extern const std::string_view PROMPT_ASSETS;
extern const std::string_view PROMPT_CORE_BUILTIN;

using MonotonicTime = std::chrono::steady_clock::time_point;

// A fetched prompt core.
struct PromptCoreEntry {
  std::string core;                    // without its version line
  std::optional<std::string> version;  // from the first line; kept, read by nobody
  MonotonicTime fetched_at;
};

// The body of a prompt core and its version.
struct PromptCore {
  std::string body;
  std::optional<std::string> version;
};

// At most one fetched core; the lock is held only to copy or store the entry, never during a
// fetch, so builds that fetch at the same moment each store their result and the last wins.
class PromptCoreCache {
 public:
  // A copy of the entry, if there is one.
  std::optional<PromptCoreEntry> get() const;
  void store(PromptCoreEntry entry);

 private:
  mutable std::mutex mutex_;
  std::optional<PromptCoreEntry> entry_;
};

// The process's cache, empty at start and never written to disk.
inline PromptCoreCache PROMPT_CORE_CACHE;

// Where a prompt core comes from and what time it is. Builds use curl and the monotonic clock;
// tests put in their own.
struct PromptCoreSource {
  // The fetched text when the fetch succeeded by the rules of fetch_prompt_core.
  std::function<std::optional<std::string>()> fetch;
  std::function<MonotonicTime()> now;
};

// curl on SORVANEL_PROMPT_CORE_URL (or its default) with a 4 s limit.
PromptCoreSource network_prompt_core_source();

// Runs curl on the address and gives its output when it exited with 0 and the output is valid
// UTF-8, not blank and contains "DESIGN SYSTEM".
std::optional<std::string> fetch_prompt_core(const std::string& address);

// Splits a "VERSION: ..." first line from the core's body.
PromptCore parse_prompt_core(std::string_view text);

// The core to use for one build: the cached one while younger than 600 s, else a fresh fetch
// (stored), else the cached one however old, else the built-in core.
PromptCore prompt_core(PromptCoreCache& cache, const PromptCoreSource& source);

// SORVANEL_PUBLISH_BASE_URL (or its default) without trailing "/", followed by "/_lib".
std::string libraries_address();

// Head, core body and asset rules joined, with every "{LIBS}" replaced by the address.
std::string assemble_system_prompt(std::string_view core_body, std::string_view libraries);

// The system prompt of one build, from the process's cache and the network.
std::string system_prompt();

// The user message that asks for a new page.
std::string new_page_message(std::string_view text);

// The user message that asks for edit blocks against the current page.
std::string edit_message(std::string_view current_page, std::string_view text);

}  // namespace publish
