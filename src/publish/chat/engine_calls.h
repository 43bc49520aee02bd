// The program's calls to the agent engine's HTTP interface, all through curl. Each call carries
// the engine's password for this start in a curl config on a pipe (never on the command line),
// sends any body through standard input, and is bounded in time, so an engine that is down,
// still starting or stalled never holds the caller for long.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/process.h"

namespace publish {

// The engine's address; every call's address is this followed by a path.
inline constexpr std::string_view ENGINE_BASE = "http://127.0.0.1:4271";

// The provider and model the prompts ask for, as the engine's configuration defines them.
inline constexpr std::string_view ENGINE_PROVIDER_ID = "sorvanel";
inline constexpr std::string_view ENGINE_MODEL_ID = "glm-5.2";

// How long engine calls may take.
struct EngineLimits {
  std::chrono::seconds connect{5};        // to reach the engine at all
  std::chrono::seconds create_session{30};
  // The engine answers a prompt only when its reply is done, which the event stream bounds.
  std::chrono::seconds post_prompt{600};
  std::chrono::seconds usage{3};          // the usage list, so /api/session-stats answers soon
  std::chrono::seconds event_stream{600};
};

EngineLimits engine_limits();
// Replaces the limits for the calls that start afterwards (tests shorten the waits).
void set_engine_limits(const EngineLimits& limits);

// Runs `curl -s` with the engine's credentials, the connect bound and `total` as its time limit,
// then `args`; a body goes to curl's standard input. Parses curl's whole output as one JSON
// value; none when curl cannot run, runs out of time or its output is not one JSON value.
std::optional<nlohmann::json> engine_json(const std::vector<std::string>& args, std::chrono::seconds total,
                                          std::optional<std::string> body = std::nullopt);

// A new engine session working in the folder; its id, or none when the engine gave none.
std::optional<std::string> create_session(const std::filesystem::path& folder);

// Whether the engine knows the session, asked for the folder's instance.
enum class SessionCheck {
  known,        // the engine answered with that session
  unknown,      // the engine answered otherwise, or the id can name no session
  unreachable,  // no answer: the engine is down (the relay then ends as after a normal end)
};
SessionCheck check_session(const std::string& session_id, const std::filesystem::path& folder);

// Thread body: posts one prompt to the session and drops the answer.
void post_prompt(std::string prompt, std::string session_id);

// The body of a prompt: {"model":{"modelID":...,"providerID":...},"parts":[{"text":...,"type":"text"}]}.
std::string prompt_body(std::string_view prompt);

// curl reading the engine's event stream for the folder's instance, not yet started: its
// standard output is a pipe, its time limit the event-stream limit.
platform::Command event_stream_command(const std::filesystem::path& folder);

}  // namespace publish
