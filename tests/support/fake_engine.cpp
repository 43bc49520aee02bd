/*
 * Plays the agent engine's HTTP interface on a fixed port, with sessions, prompts and event
 * streams driven by scripts. respond() checks and records a call, then serves it under the one
 * mutex; an event request goes on to open_stream(), which starts a writer thread running play().
 * Streams and prompts are paired by their order of arrival, so a test should queue scripts before
 * the streams connect. The condition variable announces new streams, new prompts and the shutdown
 * flags, and the waiting threads test their own condition when it fires.
 */
#include "support/fake_engine.h"

#include <algorithm>
#include <cctype>
#include <unistd.h>

#include "lib/engine.h"
#include "platform/files.h"
#include "platform/minisign.h"
#include "publish/response.h"
#include "support/http_client.h"

namespace test_support {
namespace {

using nlohmann::json;
using platform::http::Response;

// A percent-encoded query value, decoded ("%2F" -> "/").
std::string percent_decoded(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    // Both hex digits must be present: "a%2Fb" becomes "a/b", while a cut-off "%2" at the end is
    // copied as it stands.
    if (text[i] == '%' && i + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
      out.push_back(static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

// A missing parameter gives "", which play() takes as a stream without a directory.
std::string directory_of(const std::string& target) {
  auto value = publish::query_param(target, "directory");
  return value ? percent_decoded(*value) : "";
}

Response json_answer(const json& value) { return {200, {{"Content-Type", "application/json"}}, value.dump()}; }

}  // namespace

FakeEngineServer::FakeEngineServer(std::string password) : password_(std::move(password)) {
  // The port is fixed, so a second fake alive at the same time cannot bind it and its constructor
  // throws.
  auto created = platform::http::Server::create("127.0.0.1", PORT);
  if (!created) throw std::runtime_error(created.error());
  server_ = std::move(*created);
  serving_ = std::thread([this] { server_->serve([this](auto& request) { return respond(request); }); });
  // A served request proves the accept loop runs, so stop() reaches it.
  while (http_get("/ready", PORT).status != 204) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::lock_guard lock(mutex_);
  calls_.clear();
}

FakeEngineServer::~FakeEngineServer() {
  {
    std::lock_guard lock(mutex_);
    closing_ = true;
  }
  // Wakes the writers waiting in play() as well as calls held by stall(); both leave their waits
  // once closing_ is set.
  changed_.notify_all();
  for (auto& writer : writers_) writer.join();
  // After die() the server is gone and its thread joined, hence the two tests.
  if (server_) server_->stop();
  if (serving_.joinable()) serving_.join();
}

void register_engine_password(const platform::AppHandle& app, const std::string& password) {
  app.manage(std::make_shared<Engine>());
  auto engine = app.state<Engine>();
  std::lock_guard lock(engine->lock);
  engine->child = platform::Child{};  // a stand-in entry: no process of ours to stop
  engine->password = password;
}

void FakeEngineServer::register_with(const platform::AppHandle& app) const { register_engine_password(app, password_); }

void FakeEngineServer::script(EventScript script) {
  std::lock_guard lock(mutex_);
  scripts_.push_back(std::move(script));
}

void FakeEngineServer::continue_session(std::string id) {
  std::lock_guard lock(mutex_);
  continued_.push_back(std::move(id));
}

void FakeEngineServer::set_sessions(json sessions) {
  std::lock_guard lock(mutex_);
  session_list_ = std::move(sessions);
}

void FakeEngineServer::stall() {
  std::lock_guard lock(mutex_);
  stalled_ = true;
}

// Call it at most once, as server_ is null afterwards. The flag is set and announced before
// stop(), so that stalled calls return and streams close their pipes; the lock is released first
// because those threads need it to wake. The writer threads are left for the destructor to join.
void FakeEngineServer::die() {
  {
    std::lock_guard lock(mutex_);
    dead_ = true;
  }
  changed_.notify_all();
  server_->stop();
  serving_.join();
  server_.reset();  // the listening socket closes: later calls are refused
}

std::vector<EngineCall> FakeEngineServer::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

std::vector<std::string> FakeEngineServer::prompts() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> texts;
  for (const auto& prompt : prompts_) texts.push_back(prompt.text);
  return texts;
}

// A stream counts as soon as open_stream() has numbered it, which is before its greeting is
// written; true therefore does not mean that it is listening yet.
bool FakeEngineServer::wait_for_streams(size_t count, std::chrono::milliseconds wait) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, wait, [&] { return streams_ >= count; });
}

std::string FakeEngineServer::event(const json& event) { return "data: " + event.dump() + "\n\n"; }

std::string FakeEngineServer::event(const std::string& type, const json& payload, const std::string& key) {
  return event(json{{"type", type}, {key, payload}});
}

bool FakeEngineServer::authorized(const platform::http::Request& request) const {
  std::string header = request.header("Authorization").value_or("");
  if (!header.starts_with("Basic ")) return false;
  // The part after "Basic " (six characters) must decode to user, colon and password; text that is
  // not base64 counts as refused.
  auto credentials = platform::base64_decode(header.substr(6));
  return credentials && *credentials == std::string(ENGINE_USER) + ":" + password_;
}

Response FakeEngineServer::respond(platform::http::Request& request) {
  request.read_body(SIZE_MAX);
  if (request.target == "/ready") return {204, {}, {}};
  std::unique_lock lock(mutex_);
  if (closing_ || dead_) return {503, {}, std::string()};
  calls_.push_back({request.method, request.target, request.header("Authorization").value_or(""), request.body});
  // This comes after the recording and before the password check, so a hanging call shows in
  // calls() and even one without credentials hangs. The wait gives up the lock, which lets other
  // calls in.
  if (stalled_) {
    changed_.wait(lock, [this] { return closing_ || dead_; });
    return {500, {}, std::string()};
  }
  if (!authorized(request)) return {401, {{"WWW-Authenticate", "Basic realm=\"Secure Area\""}}, std::string("Unauthorized")};

  std::string path = request.target.substr(0, request.target.find('?'));
  if (request.method == "POST" && path == "/session") {
    // Sessions are not removed, so the size plus one gives unused ids: "ses_1", then "ses_2".
    Session session{"ses_" + std::to_string(sessions_.size() + 1), directory_of(request.target)};
    sessions_.push_back(session);
    return json_answer({{"directory", session.directory}, {"id", session.id}});
  }
  if (request.method == "POST" && path.starts_with("/session/") && path.ends_with("/message")) {
    // 9 and 8 are the lengths of "/session/" and "/message": "/session/ses_1/message" has 22
    // characters, which leaves 5 for "ses_1".
    std::string id = path.substr(9, path.size() - 9 - 8);
    // Parsing without exceptions turns a malformed body into a value that is no object. The prompt
    // is then recorded with empty text, and still counts towards releasing a stream.
    auto body = json::parse(request.body, nullptr, false);
    std::string text;
    if (body.is_object() && body.contains("parts") && body["parts"].is_array() && !body["parts"].empty() &&
        body["parts"][0].is_object() && body["parts"][0].value("text", json()).is_string()) {
      text = body["parts"][0]["text"].get<std::string>();
    }
    prompts_.push_back({id, text});
    changed_.notify_all();
    return json_answer(json::object());
  }
  if (request.method == "GET" && path.starts_with("/session/") && path.find('/', 9) == std::string::npos) {
    std::string id = percent_decoded(path.substr(9));
    bool known = std::ranges::find(continued_, id) != continued_.end() ||
                 std::ranges::any_of(sessions_, [&](const Session& session) { return session.id == id; });
    // The directory is echoed from this request's query, not taken from the stored session.
    if (known) return json_answer({{"directory", directory_of(request.target)}, {"id", id}});
    json missing = {{"data", {{"message", "Session not found: " + id}}}, {"name", "NotFoundError"}};
    return {404, {{"Content-Type", "application/json"}}, missing.dump()};
  }
  if (request.method == "GET" && path == "/session") {
    if (!session_list_.is_null()) return json_answer(session_list_);
    json list = json::array();
    for (const auto& session : sessions_) {
      list.push_back({{"cost", 0}, {"id", session.id}, {"tokens", {{"input", 0}, {"output", 0}, {"reasoning", 0}}}});
    }
    return json_answer(list);
  }
  if (request.method == "GET" && (path == "/event" || path == "/api/event")) {
    return open_stream(path == "/event" ? directory_of(request.target) : "");
  }
  return {404, {}, std::string("Not Found")};
}

// Called with the lock held.
Response FakeEngineServer::open_stream(const std::string& directory) {
  int fds[2];
  if (::pipe(fds) != 0) return {500, {}, std::string("pipe")};
  // The index starts at 0 and is taken under the caller's lock, together with the script, so that
  // the two stay matched. A stream that finds no script keeps an empty one.
  size_t index = streams_++;
  EventScript script;
  if (!scripts_.empty()) {
    script = std::move(scripts_.front());
    scripts_.pop_front();
  }
  changed_.notify_all();
  writers_.emplace_back([this, fd = fds[1], index, directory, script = std::move(script)] {
    play(fd, index, directory, script);
  });
  return {200, {{"Content-Type", "text/event-stream"}}, platform::http::StreamBody{fds[0]}};
}

void FakeEngineServer::greet_after(std::chrono::milliseconds delay) {
  std::lock_guard lock(mutex_);
  greeting_delay_ = delay;
}

// The stream with index 0 plays once prompts_ holds one entry, index 1 once it holds two. The lock
// is held for reading shared state but dropped around writes, since a full pipe can block and
// would stop respond() with it.
void FakeEngineServer::play(int fd, size_t index, std::string directory, EventScript script) {
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, greeting_delay_, [this] { return closing_ || dead_; });
  lock.unlock();
  platform::write_all(fd, event("server.connected", json::object()));
  lock.lock();
  if (prompts_.size() > index) {  // answered before this stream listened: it hears nothing
    ::close(fd);
    return;
  }
  // The reply's events come once its prompt is there, and only to the prompt's own folder.
  changed_.wait_for(lock, std::chrono::seconds(10), [&] { return closing_ || dead_ || prompts_.size() > index; });
  bool mine = false;
  // When ten seconds pass without the prompt, mine stays false and the stream closes after its
  // greeting alone.
  if (prompts_.size() > index) {
    for (const auto& session : sessions_) {
      if (session.id == prompts_[index].session_id) mine = session.directory == directory;
    }
    // A session the fake did not make (a conversation continued) counts as the stream's own.
    bool known = false;
    for (const auto& session : sessions_) known = known || session.id == prompts_[index].session_id;
    if (!known) mine = !directory.empty();
  }
  if (mine) {
    // The flags are tested again for each line because they may have changed while the lock was
    // dropped for the write.
    for (size_t i = 0; i < script.lines.size() && !closing_ && !dead_; ++i) {
      if (i > 0 && script.pause.count() > 0) changed_.wait_for(lock, script.pause, [this] { return closing_ || dead_; });
      lock.unlock();
      platform::write_all(fd, script.lines[i]);
      lock.lock();
    }
    if (script.hold_open) changed_.wait(lock, [this] { return closing_ || dead_; });
  }
  ::close(fd);
}

}  // namespace test_support
