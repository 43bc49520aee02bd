/*
 * Answers HTTP requests on a loopback port from a queue of prepared answers and records what was
 * asked. The server's thread calls respond(), which picks an answer and returns the read end of a
 * pipe as the body, while a writer thread feeds the other end piece by piece, so that a reply can
 * be slow or stay open. One mutex covers the script, the responder, the recorded requests and the
 * closing flag. The static builders only make ScriptedAnswer values and need no lock.
 */
#include "support/fake_chat_service.h"

#include <nlohmann/json.hpp>
#include <unistd.h>

#include "platform/files.h"
#include "support/http_client.h"

namespace test_support {

FakeChatService::FakeChatService() {
  // Port 0 lets the system choose a free port; port() tells which one it was.
  auto created = platform::http::Server::create("127.0.0.1", 0);
  if (!created) throw std::runtime_error(created.error());
  server_ = std::move(*created);
  serving_ = std::thread([this] { server_->serve([this](auto& request) { return respond(request); }); });
  // A served request proves the accept loop runs, so stop() in the destructor reaches it.
  while (http_get("/ready", port()).status != 204) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

FakeChatService::~FakeChatService() {
  {
    // closing_ changes under the lock so that a writer which has just tested it, and is about to
    // wait on released_, cannot miss the notification.
    std::lock_guard lock(mutex_);
    closing_ = true;
  }
  released_.notify_all();
  for (auto& writer : writers_) writer.join();
  server_->stop();
  serving_.join();
}

int FakeChatService::port() const { return server_->port(); }

std::string FakeChatService::base_url() const { return "http://127.0.0.1:" + std::to_string(port()); }

void FakeChatService::answer(ScriptedAnswer answer) {
  std::lock_guard lock(mutex_);
  script_.push_back(std::move(answer));
}

void FakeChatService::respond_with(std::function<ScriptedAnswer(const SeenRequest&)> responder) {
  std::lock_guard lock(mutex_);
  responder_ = std::move(responder);
}

std::vector<SeenRequest> FakeChatService::requests() const {
  std::lock_guard lock(mutex_);
  return seen_;
}

std::string FakeChatService::delta(const std::string& content) {
  // The nested braces give an array holding one object: delta("Hi") yields
  // {"choices":[{"delta":{"content":"Hi"},"index":0}]} after "data: ".
  nlohmann::json chunk = {{"choices", {{{"delta", {{"content", content}}}, {"index", 0}}}}};
  return "data: " + chunk.dump() + "\n\n";
}

ScriptedAnswer FakeChatService::stream(const std::vector<std::string>& deltas) {
  ScriptedAnswer answer;
  answer.pieces.push_back("data: {\"choices\":[{\"delta\":{\"role\":\"assistant\"},\"index\":0}]}\n\n");
  for (const auto& content : deltas) answer.pieces.push_back(delta(content));
  answer.pieces.push_back("data: [DONE]\n\n");
  return answer;
}

ScriptedAnswer FakeChatService::message(const std::string& content) {
  nlohmann::json body = {{"choices", {{{"message", {{"content", content}, {"role", "assistant"}}}}}}};
  return ScriptedAnswer{.content_type = "application/json", .pieces = {body.dump()}};
}

namespace {

// One chunk of a streamed answer; the last one of a turn carries its finish reason and usage.
std::string completion_chunk(const nlohmann::json& delta, const nlohmann::json& finish_reason = nullptr) {
  nlohmann::json chunk = {{"choices", {{{"delta", delta}, {"finish_reason", finish_reason}, {"index", 0}}}},
                          {"created", 0},
                          {"id", "chunk"},
                          {"model", "glm-5.2"},
                          {"object", "chat.completion.chunk"}};
  // A null finish reason is still sent as null, but without usage, so the token counts appear only
  // in the chunk that ends the turn.
  if (!finish_reason.is_null()) {
    chunk["usage"] = {{"completion_tokens", 5}, {"prompt_tokens", 10}, {"total_tokens", 15}};
  }
  return "data: " + chunk.dump() + "\n\n";
}

}  // namespace

ScriptedAnswer FakeChatService::spoken(const std::vector<std::string>& words) {
  ScriptedAnswer answer;
  // The role comes first with empty content; two words thus give five pieces: this one, the two
  // words, the "stop" chunk and [DONE].
  answer.pieces.push_back(completion_chunk({{"content", ""}, {"role", "assistant"}}));
  for (const auto& word : words) answer.pieces.push_back(completion_chunk({{"content", word}}));
  answer.pieces.push_back(completion_chunk(nlohmann::json::object(), "stop"));
  answer.pieces.push_back("data: [DONE]\n\n");
  return answer;
}

ScriptedAnswer FakeChatService::tool_call(const std::string& tool, const nlohmann::json& arguments) {
  // The arguments travel as a string of JSON inside the JSON, hence the dump(): {"a":1} is sent as
  // "{\"a\":1}".
  nlohmann::json call = {{"function", {{"arguments", arguments.dump()}, {"name", tool}}},
                         {"id", "call_1"},
                         {"index", 0},
                         {"type", "function"}};
  ScriptedAnswer answer;
  answer.pieces.push_back(completion_chunk({{"role", "assistant"}, {"tool_calls", {call}}}));
  answer.pieces.push_back(completion_chunk(nlohmann::json::object(), "tool_calls"));
  answer.pieces.push_back("data: [DONE]\n\n");
  return answer;
}

platform::http::Response FakeChatService::respond(platform::http::Request& request) {
  request.read_body(SIZE_MAX);
  // The constructor's probe returns before anything is recorded, so it neither shows in requests()
  // nor uses up a scripted answer.
  if (request.target == "/ready") return {204, {}, {}};
  ScriptedAnswer answer;
  {
    std::lock_guard lock(mutex_);
    seen_.push_back({request.target, request.header("Authorization").value_or(""),
                     request.header("Content-Type").value_or(""), request.body});
    if (!script_.empty()) {
      answer = std::move(script_.front());
      script_.pop_front();
    } else if (responder_) {
      // The responder runs with mutex_ held, so it must not call answer(), respond_with() or
      // requests() on this object: each would lock the mutex again.
      answer = responder_(seen_.back());
    } else {
      return {404, {}, std::string("no answer scripted")};
    }
  }
  platform::http::Response response{static_cast<uint16_t>(answer.status), {{"Content-Type", answer.content_type}}, {}};
  int fds[2];
  if (::pipe(fds) != 0) return {500, {}, std::string("pipe")};
  std::lock_guard lock(mutex_);
  writers_.emplace_back([this, fd = fds[1], answer = std::move(answer)] {
    for (size_t i = 0; i < answer.pieces.size(); ++i) {
      // The pause falls between pieces only: three pieces with 50 ms take two pauses, 100 ms.
      if (i > 0 && answer.pause.count() > 0) std::this_thread::sleep_for(answer.pause);
      platform::write_all(fd, answer.pieces[i]);
    }
    // The write end stays open during this wait, so the client sees no end of the stream until the
    // destructor sets closing_.
    if (answer.hold_open) {
      std::unique_lock wait(mutex_);
      released_.wait(wait, [this] { return closing_; });
    }
    ::close(fd);
  });
  response.body = platform::http::StreamBody{fds[0]};
  return response;
}

}  // namespace test_support
