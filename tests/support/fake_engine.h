// A loopback stand-in of the agent engine on 127.0.0.1:4271, speaking the engine's HTTP as the
// chat relay and the usage route call it:
//   POST /session?directory=D        -> {"id":"ses_<n>","directory":D}, n = 1, 2, ... in order
//   GET  /session/<id>?directory=D   -> {"id":<id>,"directory":...} for a session it made or was
//                                       told of (continue_session), else 404 with the engine's
//                                       NotFoundError
//   POST /session/<id>/message       -> {} at once; the prompt body is recorded
//   GET  /session                    -> the session list (set_sessions), else one zero entry each
//   GET  /event?directory=D          -> a server-sent event stream (see below)
// Like the real engine it asks every call for HTTP basic authentication with the user
// "opencode" and its password, and answers 401 without them.
//
// Event streams: every stream first sends a "server.connected" event, and only from then on does
// it hear anything, as with the real engine: a prompt posted before a stream's greeting is
// answered while nobody listens, so that stream gets none of the reply and ends (greet_after()
// delays the greetings). The n-th stream that
// connects takes the n-th script (script()) and plays it once the n-th prompt has been posted,
// provided the prompt's session works in the stream's directory; a stream of another
// directory (or the directory-less /api/event) gets none of the session's events and is closed.
// A script's lines are written exactly as given (event() builds a data line), with an optional
// pause between them; then the stream ends, or is held open until die() or the fake's end.
// Without a script the stream ends once its prompt has come.
//
// The program's calls carry the password only once register_with() has made the fake the
// application's running engine.
//
// Typical use:
//   test_support::FakeEngineServer engine;
//   engine.script({.lines = {FakeEngineServer::event({{"type", "session.idle"}, ...})}});
//   ... POST /api/chat ...;  engine.prompts() holds what reached the engine.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/app_handle.h"
#include "platform/http/http_server.h"

namespace test_support {

struct EventScript {
  std::vector<std::string> lines;      // raw bytes of the stream, in order
  std::chrono::milliseconds pause{0};  // between lines
  bool hold_open = false;              // keep the stream open after the last line
};

struct EngineCall {
  std::string method;
  std::string target;         // raw, query included
  std::string authorization;  // the Authorization header as sent
  std::string body;
};

// Makes the program's engine calls carry `password`, as they would carry a running engine's: an
// engine entry with that password (and no process) becomes the application's engine.
void register_engine_password(const platform::AppHandle& app, const std::string& password);

class FakeEngineServer {
 public:
  static constexpr int PORT = 4271;

  explicit FakeEngineServer(std::string password = "fake-engine-password");
  ~FakeEngineServer();
  FakeEngineServer(const FakeEngineServer&) = delete;
  FakeEngineServer& operator=(const FakeEngineServer&) = delete;

  const std::string& password() const { return password_; }

  // Makes the program's engine calls carry this fake's password, as they would carry a real
  // engine's: registers it as the running engine of the application handle.
  void register_with(const platform::AppHandle& app) const;

  // Queues the script of the next event stream that connects.
  void script(EventScript script);
  // Makes the fake know a session it did not make (one of an earlier start of the engine), so
  // that a chat may continue it.
  void continue_session(std::string id);
  // What GET /session answers from now on.
  void set_sessions(nlohmann::json sessions);
  // From now on every call is taken and never answered, as by an engine that hangs.
  void stall();
  // The engine process ends: open streams break off, and later calls are refused.
  void die();
  // From now on a stream greets (and starts listening) only this long after it connected, as a
  // busy engine may.
  void greet_after(std::chrono::milliseconds delay);

  // Every call that reached the fake, in order (refused ones included).
  std::vector<EngineCall> calls() const;
  // The prompt texts posted, in order (the text of each message's first part).
  std::vector<std::string> prompts() const;
  // Waits until this many event streams have connected; false when they did not in time.
  bool wait_for_streams(size_t count, std::chrono::milliseconds wait = std::chrono::seconds(10)) const;

  // "data: " + the event in compact form + "\n\n".
  static std::string event(const nlohmann::json& event);
  // The same for an event of the given type whose payload sits under "properties" (as the
  // engine's project streams send it) or, with `key` "data", under "data".
  static std::string event(const std::string& type, const nlohmann::json& payload,
                           const std::string& key = "properties");

 private:
  struct Session {
    std::string id;
    std::string directory;  // as the query gave it, percent-decoded
  };
  struct Prompt {
    std::string session_id;
    std::string text;
  };

  platform::http::Response respond(platform::http::Request& request);
  platform::http::Response open_stream(const std::string& directory);
  void play(int fd, size_t index, std::string directory, EventScript script);
  bool authorized(const platform::http::Request& request) const;

  std::string password_;
  std::unique_ptr<platform::http::Server> server_;
  std::thread serving_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  bool stalled_ = false;
  bool dead_ = false;
  bool closing_ = false;
  std::deque<EventScript> scripts_;
  std::vector<Session> sessions_;
  std::vector<std::string> continued_;  // ids told of by continue_session
  std::vector<Prompt> prompts_;
  std::vector<EngineCall> calls_;
  size_t streams_ = 0;
  std::chrono::milliseconds greeting_delay_{0};
  nlohmann::json session_list_;  // null: one zero entry per session
  std::vector<std::thread> writers_;
};

}  // namespace test_support
