// The device-code sign-in: asking for a code, polling for the token, the state the shell polls,
// and sign-out.
#include <algorithm>
#include <thread>

#include "auth/auth.h"
#include "auth/session_file.h"
#include "lib/engine.h"
#include "lib/engine_config.h"
#include "platform/log.h"
#include "platform/threads.h"

#ifndef SORVANEL_ACCOUNT_HOST
// Used only in the messages to the user; the requests go to account_url().
#define SORVANEL_ACCOUNT_HOST "account.sorvanel.nl"
#endif

namespace fs = std::filesystem;

namespace auth {
namespace {

constexpr auto WAIT_LIMIT = std::chrono::seconds(900);
constexpr uint64_t DEFAULT_INTERVAL = 5;
constexpr uint64_t LONGEST_PAUSE = 30;

const std::string CONNECTION_MESSAGE =
    std::string("Couldn't reach ") + SORVANEL_ACCOUNT_HOST + " — check your connection and try again.";
const std::string INCOMPLETE_MESSAGE = "Sign-in didn't complete — try again.";

// A gateway's 502 and 504 say that the service behind it could not be reached; any other
// error status is the service's own answer.
bool reached_service(int status) { return status != 0 && status != 502 && status != 504; }

std::string service_error_message(int status) {
  return std::string(SORVANEL_ACCOUNT_HOST) + " answered with an error (HTTP " + std::to_string(status) +
         ") — please try again later.";
}

// A body of "@-" makes curl read the real body from its standard input.
std::vector<std::string> post_json(const std::string& address, const std::string& body) {
  return {"-X", "POST", address, "-H", "content-type: application/json", "-d", body};
}

// The pointer leads into `value`, so it is good only while that JSON value lives unchanged. An
// answer that is no object gives null, like a missing member.
const std::string* string_member(const nlohmann::json& value, const char* name) {
  if (!value.is_object()) return nullptr;
  auto found = value.find(name);
  return found != value.end() && found->is_string() ? &found->get_ref<const std::string&>() : nullptr;
}

// A negative, fractional or non-numeric interval gives the default as well. Zero and very large
// values pass through here; device_wait brings them into range.
uint64_t interval_of(const nlohmann::json& answer) {
  auto found = answer.find("interval");
  if (found == answer.end()) return DEFAULT_INTERVAL;
  if (found->is_number_unsigned()) return found->get<uint64_t>();
  if (found->is_number_integer() && found->get<int64_t>() >= 0) return static_cast<uint64_t>(found->get<int64_t>());
  return DEFAULT_INTERVAL;
}

int64_t unix_now() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  return std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

// Takes the lock itself, so it must not be called by code that already holds FLOW.mutex.
void set_flow(Flow flow) {
  std::lock_guard lock(FLOW.mutex);
  FLOW.flow = std::move(flow);
}

}  // namespace

Pacing Pacing::real() {
  // The steady clock keeps the poll's deadline in place when the system time is changed.
  return Pacing{.now = [] { return std::chrono::steady_clock::now(); },
                .sleep = [](std::chrono::seconds pause) { std::this_thread::sleep_for(pause); }};
}

std::string begin_signin(platform::AppHandle app, const fs::path& data_dir, const Pacing& pacing) {
  {
    // Held from the look at the flow until its new value is set, so two calls at once cannot both
    // ask for a code. The block must end before state_json, which takes the same lock.
    std::lock_guard lock(FLOW.mutex);
    if (auto* pending = std::get_if<Flow::Pending>(&FLOW.flow.value)) {
      open_url(pending->verification_uri);
    } else {
      auto called = curl_answer(post_json(account_url() + "/device/code", "{}"), {}, pacing.request_limit);
      const auto& answer = called.value;
      const std::string* address = nullptr;
      const std::string* user_code = nullptr;
      const std::string* device_code = nullptr;
      if (answer) {
        // The complete address is preferred because it already carries the user code; the plain
        // one leaves the user to type it.
        address = string_member(*answer, "verification_uri_complete");
        if (!address) address = string_member(*answer, "verification_uri");
        user_code = string_member(*answer, "user_code");
        device_code = string_member(*answer, "device_code");
      }
      // The status is tested before the members: a 503 is reported with its number, while 0, 502
      // and 504 fall through to the connection message.
      if (called.status >= 400 && reached_service(called.status)) {
        FLOW.flow = Flow{Flow::Failed{service_error_message(called.status)}};
      } else if (!address || !user_code || !device_code) {
        FLOW.flow = Flow{Flow::Failed{CONNECTION_MESSAGE}};
      } else {
        // The thread outlives this call, so it gets copies of everything. It starts before the
        // flow turns pending, so a pending flow has a thread to end it; the lock, still held here,
        // keeps that thread's own result from being overwritten by Pending.
        auto waiting = platform::spawn_thread(
            [data_dir, code = *device_code, interval = interval_of(*answer), app, pacing] {
              signin_thread(data_dir, code, interval, app, pacing);
            });
        if (waiting) {
          FLOW.flow = Flow{Flow::Pending{*user_code, *address}};
          open_url(*address);
        } else {
          platform::log_line("sign-in: " + waiting.error());
          FLOW.flow = Flow{Flow::Failed{INCOMPLETE_MESSAGE}};
        }
      }
    }
  }
  return state_json(data_dir);
}

std::optional<std::string> device_wait(const fs::path& data_dir, const std::string& device_code, uint64_t interval,
                                       const Pacing& pacing) {
  std::string address = account_url() + "/device/token";
  // The device code lets its holder collect the token, so it travels on standard input.
  std::string body = nlohmann::json{{"device_code", device_code}}.dump();
  // 0 becomes 1 s, 5 stays 5 s and 120 becomes 30 s. The cap is applied before the conversion, so
  // a huge number from the service cannot overflow it.
  auto pause = std::chrono::seconds(interval == 0 ? 1 : std::min(interval, LONGEST_PAUSE));
  auto deadline = pacing.now() + WAIT_LIMIT;
  // The deadline is tested before the pause, so the last poll can come after it: with a pause of
  // 30 s, a test at 899 s still leads to a poll at about 929 s.
  while (pacing.now() < deadline) {
    pacing.sleep(pause);
    auto answer = curl_json(post_json(address, "@-"), body, pacing.request_limit);
    // No usable JSON, as when the connection drops for a moment, only costs one round.
    if (!answer) continue;
    if (const std::string* token = string_member(*answer, "access_token")) {
      const std::string* email = string_member(*answer, "email");
      (void)write_session(data_dir, StoredSession{*token, email ? *email : ""});
      return *token;
    }
    if (const std::string* error = string_member(*answer, "error")) {
      // These two codes keep the poll going, and so does an answer with neither a token nor an
      // error. Every other code ends the sign-in at once.
      if (*error != "authorization_pending" && *error != "slow_down") return std::nullopt;
    }
  }
  return std::nullopt;
}

void signin_thread(fs::path data_dir, std::string device_code, uint64_t interval, platform::AppHandle app,
                   Pacing pacing) {
  auto token = device_wait(data_dir, device_code, interval, pacing);
  // Success goes back to Idle, not to a signed-in value: state_json learns of the session from the
  // file that device_wait wrote. The flow changes before the restart, so the shell need not wait
  // for the engine to see the result.
  set_flow(token ? Flow{Flow::Idle{}} : Flow{Flow::Failed{INCOMPLETE_MESSAGE}});
  if (token) restart_engine(std::move(app));
}

std::string state_json(const fs::path& data_dir) {
  auto session = load_session(data_dir);
  Flow flow;
  {
    // The flow is copied under the lock, and the JSON is built from the copy after the lock is
    // released.
    std::lock_guard lock(FLOW.mutex);
    flow = FLOW.flow;
  }
  // An expired session still shows its email, but with "expired" true and "signedIn" false, so the
  // shell can tell it from having no session.
  bool expired = session && token_expired(session->token, unix_now());
  auto* pending = std::get_if<Flow::Pending>(&flow.value);
  auto* failed = std::get_if<Flow::Failed>(&flow.value);
  nlohmann::json state = {
      {"email", session ? nlohmann::json(session->email) : nlohmann::json(nullptr)},
      {"error", failed ? nlohmann::json(failed->message) : nlohmann::json(nullptr)},
      {"expired", expired},
      {"mode", cred_mode(data_dir)},
      {"pending", pending != nullptr},
      {"signedIn", session.has_value() && !expired},
      {"userCode", pending ? nlohmann::json(pending->user_code) : nlohmann::json(nullptr)},
      {"verificationUri", pending ? nlohmann::json(pending->verification_uri) : nlohmann::json(nullptr)},
  };
  // Invalid UTF-8 in a string is replaced; the default handler would throw.
  return state.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void sign_out(platform::AppHandle app, const fs::path& data_dir) {
  std::error_code ignored;
  // A missing file is no error here, and the error code keeps other failures from throwing. The
  // file goes before the restart, so that the restarted engine does not find the old session.
  fs::remove(session_path(data_dir), ignored);
  set_flow(Flow{Flow::Idle{}});
  restart_engine(std::move(app));
}

}  // namespace auth
