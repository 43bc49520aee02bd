#include "publish/chat/engine_calls.h"


#include "lib/engine.h"
#include "platform/curl_config.h"
#include "platform/guarded.h"
#include "platform/text.h"
#include "publish/request_utils.h"
#include "publish/response.h"
#include "publish/state.h"

namespace publish {
namespace {

// A last resort beyond curl's own time limit, should curl itself hang.
constexpr std::chrono::seconds KILL_GRACE{5};

platform::Guarded<EngineLimits> current_limits;

// The curl config that authenticates a call: the engine asks every call for HTTP basic
// authentication with its user name and the password of its start. Empty while no engine runs
// (the call then fails as the engine refuses it).
std::string credentials_config() {
  const platform::AppHandle* app = APP.get();
  if (!app) return "";
  auto password = engine_password(*app);
  if (!password) return "";
  return "user = " + platform::curl_config_value(std::string(ENGINE_USER) + ":" + *password) + "\n";
}

// curl with the credentials on descriptor 3 and the connect bound; the caller adds the rest.
platform::Command engine_curl(std::string_view mode, std::chrono::seconds total) {
  auto limits = engine_limits();
  platform::Command curl;
  curl.program = "curl";
  curl.args = {std::string(mode), "--connect-timeout", std::to_string(limits.connect.count()),
               "--max-time", std::to_string(total.count()), "-K", "/dev/fd/3"};
  curl.inputs = {{3, credentials_config()}};
  return curl;
}

// The folder as the engine's "directory" query value.
std::string directory_query(const std::filesystem::path& folder) {
  return "?directory=" + urlencode(platform::utf8_lossy(folder.string()));
}

// The session's address below the engine's base. The id comes from the request, so it is
// percent-encoded: an engine id (letters, digits and "_") reads the same, while "/", "?" or
// curl's glob brackets cannot turn a call into one of another engine address. A bare "." or
// ".." would still be read as a step up the path, so such an id, which names no session, has
// no address.
std::optional<std::string> session_path(const std::string& session_id) {
  std::string segment = urlencode(session_id);
  if (segment == "." || segment == "..") return std::nullopt;
  return "/session/" + segment;
}

}  // namespace

EngineLimits engine_limits() { return current_limits.get(); }

void set_engine_limits(const EngineLimits& limits) { current_limits.set(limits); }

std::optional<nlohmann::json> engine_json(const std::vector<std::string>& args, std::chrono::seconds total,
                                          std::optional<std::string> body) {
  platform::Command curl = engine_curl("-s", total);
  curl.args.insert(curl.args.end(), args.begin(), args.end());
  if (body) {
    curl.args.insert(curl.args.end(), {"--data-binary", "@-"});
    curl.inputs.push_back({0, std::move(*body)});
  }
  curl.err = platform::Stream::discard;
  curl.timeout = total + KILL_GRACE;
  auto done = platform::run(curl);
  if (!done || done->timed_out) return std::nullopt;
  return parse_json_text(done->out);
}

std::optional<std::string> create_session(const std::filesystem::path& folder) {
  std::string address = std::string(ENGINE_BASE) + "/session" + directory_query(folder);
  auto answer = engine_json({"-X", "POST", address, "-H", "content-type: application/json", "-d", "{}"},
                            engine_limits().create_session);
  if (!answer || !answer->is_object()) return std::nullopt;
  auto id = answer->find("id");
  if (id == answer->end() || !id->is_string()) return std::nullopt;
  return id->get<std::string>();
}

std::string prompt_body(std::string_view prompt) {
  nlohmann::json body = {
      {"model", {{"modelID", std::string(ENGINE_MODEL_ID)}, {"providerID", std::string(ENGINE_PROVIDER_ID)}}},
      {"parts", {{{"text", std::string(prompt)}, {"type", "text"}}}},
  };
  return body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

SessionCheck check_session(const std::string& session_id, const std::filesystem::path& folder) {
  auto path = session_path(session_id);
  if (!path) return SessionCheck::unknown;
  auto answer = engine_json({std::string(ENGINE_BASE) + *path + directory_query(folder)}, engine_limits().create_session);
  if (!answer) return SessionCheck::unreachable;
  bool same = answer->is_object() && answer->value("id", nlohmann::json()) == nlohmann::json(session_id);
  return same ? SessionCheck::known : SessionCheck::unknown;
}

void post_prompt(std::string prompt, std::string session_id) {
  auto path = session_path(session_id);
  if (!path) return;
  std::string address = std::string(ENGINE_BASE) + *path + "/message";
  (void)engine_json({"-X", "POST", address, "-H", "content-type: application/json"}, engine_limits().post_prompt,
                    prompt_body(prompt));
}

platform::Command event_stream_command(const std::filesystem::path& folder) {
  // The folder's own instance carries every event of the sessions made for that folder.
  platform::Command curl = engine_curl("-sN", engine_limits().event_stream);
  curl.args.push_back(std::string(ENGINE_BASE) + "/event" + directory_query(folder));
  curl.out = platform::Stream::pipe;
  curl.err = platform::Stream::inherit;
  return curl;
}

}  // namespace publish
