// A loopback fake of an OpenAI-style chat-completions service. Each request takes the next
// scripted answer: a plain body, or a stream of pieces written one after the other (with
// optional pauses), optionally held open afterwards as a stalled stream would be. Once the
// script is used up, a responder (when set) answers from the request itself, for clients whose
// requests come in no fixed order.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/http/http_server.h"

namespace test_support {

struct ScriptedAnswer {
  int status = 200;
  std::string content_type = "text/event-stream";
  std::vector<std::string> pieces;     // written in order; one piece for a plain body
  std::chrono::milliseconds pause{0};  // between pieces
  bool hold_open = false;              // keep the stream open after the last piece
};

struct SeenRequest {
  std::string target;
  std::string authorization;
  std::string content_type;
  std::string body;
};

class FakeChatService {
 public:
  FakeChatService();
  ~FakeChatService();

  int port() const;
  // "http://127.0.0.1:<port>"
  std::string base_url() const;
  void answer(ScriptedAnswer answer);
  void respond_with(std::function<ScriptedAnswer(const SeenRequest&)> responder);
  std::vector<SeenRequest> requests() const;

  // "data: " + the chunk JSON of one content delta + "\n\n".
  static std::string delta(const std::string& content);
  // A streamed answer made of content deltas, closed by "data: [DONE]".
  static ScriptedAnswer stream(const std::vector<std::string>& deltas);
  // A non-streamed answer whose first choice carries the content.
  static ScriptedAnswer message(const std::string& content);
  // A streamed turn of an agent's model: the words as content deltas, then the finish reason
  // "stop" with the usage, then "data: [DONE]".
  static ScriptedAnswer spoken(const std::vector<std::string>& words);
  // A streamed turn that calls one tool with these arguments (finish reason "tool_calls").
  static ScriptedAnswer tool_call(const std::string& tool, const nlohmann::json& arguments);

 private:
  platform::http::Response respond(platform::http::Request& request);

  std::unique_ptr<platform::http::Server> server_;
  std::thread serving_;
  mutable std::mutex mutex_;
  std::condition_variable released_;
  bool closing_ = false;
  std::deque<ScriptedAnswer> script_;
  std::function<ScriptedAnswer(const SeenRequest&)> responder_;
  std::vector<SeenRequest> seen_;
  std::vector<std::thread> writers_;
};

}  // namespace test_support
