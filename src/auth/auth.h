// Account sign-in by device code, and the stored session that every credential reader uses.
// The session file is the only persistent sign-in state; the flow below lives in memory.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/app_handle.h"

namespace auth {

// The device sign-in as the shell sees it.
struct Flow {
  struct Idle {};
  struct Pending {
    std::string user_code;
    std::string verification_uri;
  };
  struct Failed {
    std::string message;
  };
  std::variant<Idle, Pending, Failed> value;
};

// The one flow of the process, behind its lock.
struct LockedFlow {
  std::mutex mutex;
  Flow flow;
};
inline LockedFlow FLOW;

// The signed-in session as read from DATA_DIR/auth/session.json.
struct StoredSession {
  std::string token;  // never empty
  std::string email;  // empty when the file has none
};

// How sign-in waits: the clock and the pause of the token poll, and how long one request to
// the account service may take before it counts as failed (a stalled service must not hold the
// flow's lock for ever). Tests pass their own.
struct Pacing {
  std::function<std::chrono::steady_clock::time_point()> now;
  std::function<void(std::chrono::seconds)> sleep;
  std::chrono::milliseconds request_limit{30000};
  static Pacing real();
};

// Starts a sign-in, or re-opens the page of the pending one, and gives the state JSON.
// Blocks for the device-code request; the token poll runs on a thread of its own.
std::string begin_signin(platform::AppHandle app, const std::filesystem::path& data_dir,
                         const Pacing& pacing = Pacing::real());

// Polls for the token until it comes (session file written, token returned), the service
// refuses, or 900 s have passed.
std::optional<std::string> device_wait(const std::filesystem::path& data_dir, const std::string& device_code,
                                       uint64_t interval, const Pacing& pacing = Pacing::real());

// Body of the wait thread: the poll, then the flow's new value and, after a token, an engine restart.
void signin_thread(std::filesystem::path data_dir, std::string device_code, uint64_t interval,
                   platform::AppHandle app, Pacing pacing);

// The sign-in state as one compact JSON object with its eight keys.
std::string state_json(const std::filesystem::path& data_dir);

// The stored session, or none when the file is missing, unreadable or has no usable token.
std::optional<StoredSession> load_session(const std::filesystem::path& data_dir);

// Removes the session file, resets the flow and restarts the engine.
void sign_out(platform::AppHandle app, const std::filesystem::path& data_dir);

// The variable's value when it is set, valid UTF-8 and not empty; otherwise the default.
std::string env_or(const std::string& name, const std::string& fallback);

// Opens an http or https address in the user's browser; anything else is dropped.
void open_url(const std::string& url);

// Runs `curl -s <args>` and parses what it prints as one JSON value. `input`, when not empty,
// is curl's standard input (a request body given as "@-"), so it never shows on a command line.
// A curl still running after `limit` is stopped and gives nothing.
std::optional<nlohmann::json> curl_json(const std::vector<std::string>& args, const std::string& input = {},
                                        std::optional<std::chrono::milliseconds> limit = std::nullopt);

// What curl_json reads, with the HTTP status of the answer: 0 when no answer came at all (the
// service could not be reached, or took longer than `limit`).
struct CurlAnswer {
  std::optional<nlohmann::json> value;
  int status = 0;
};
CurlAnswer curl_answer(const std::vector<std::string>& args, const std::string& input = {},
                       std::optional<std::chrono::milliseconds> limit = std::nullopt);

// True when the token is a JWT whose "exp" (seconds since the epoch) is at or before `now`.
bool token_expired(const std::string& token, int64_t now);

// The base address of the account service.
std::string account_url();

}  // namespace auth
